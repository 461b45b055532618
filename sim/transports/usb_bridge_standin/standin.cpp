// Stand-in for the USB-to-SPI bridge library: our bridge ABI over simulated bridges, each
// with a converter module behind it that answers frames as the real one does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comm/usb_bridge.h"
#include "qrnbridge_sim.h"

// Keeps simulated bridges in memory and answers the bridge ABI from them, so code that talks to
// the library runs without hardware. ABI calls that touch devices and the scripting calls share
// one State, guarded by its mutex. A caller opens a handle by serial number, sets up the SPI
// master on that handle and then transfers: a write frame leaves its command code and payload in
// the device, and the read request after it fetches the answer. Scripting calls plug devices in
// and out, preset answers, queue faults for later ABI calls to use up, and read back counters and
// recorded transfers.
#define QRN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAck = 0xF0F0;
// Set in the code of a query: 0x1100 reads back what the setting 0x0100 stored.
constexpr uint16_t kQueryBit = 0x1000;
constexpr uint16_t kRebootCode = 0x0050;

// A scripted fault waiting in a queue. What value means depends on kind; remaining must start at 1
// or more, because takeFault decrements it before comparing it with 0.
struct Fault {
    int kind;
    int value;
    uint32_t remaining;
    std::optional<uint16_t> code;  // only the exchanges of this command code
};

struct Transfer {
    Bytes tx, rx;
};

struct Device {
    // Identity of this plugged-in device. Handles refer to it rather than to the serial number, so
    // a device added again under the same serial gets a new id and the old handles still fail.
    uint64_t id = 0;
    std::string serial;  // as reported
    std::string key;     // serial with white space cut: how it is opened and addressed
    std::string description;
    uint32_t location = 0;
    std::deque<Fault> faults;
    // An entry counts even when its payload is empty: it then answers zeros instead of falling
    // through to the registers or the echo.
    std::map<uint16_t, Bytes> replies;             // scripted answers
    std::map<uint16_t, std::deque<Bytes>> queued;  // one-shot answers, before `replies`
    std::map<uint16_t, Bytes> registers;           // payloads of settings taken
    // Stays set after a read request, so repeating the read answers for the same code again. Empty
    // before the first write frame and after a reboot command.
    std::optional<uint16_t> pending;               // header of the last write frame
    Bytes pendingPayload;
    std::vector<Transfer> transfers;
    qrnbridge_sim_counters counters{};
};

// Set-up belongs to the handle, not the device: a second handle on the same device needs its own
// SPI master set-up before it can transfer.
struct Handle {
    uint64_t deviceId;
    bool configured = false;
};

struct State {
    std::mutex mu;
    std::vector<Device> devices;
    // A copy, so the indexes given to qrnbridge_get_device_info keep their meaning while devices
    // come and go, until the next successful listing.
    std::vector<Device> snapshot;  // last list_devices
    std::map<uintptr_t, Handle> handles;
    // Neither this counter nor nextHandle is set back by a reset. A handle from before the reset
    // therefore cannot match a device or handle made after it.
    uint64_t nextDeviceId = 1;
    // Handles are plain numbers cast to the pointer type and are not dereferenced here. Starting
    // above 0 keeps a valid handle distinct from null.
    uintptr_t nextHandle = 0x1000;
    std::deque<Fault> listFaults;
};

State& state() {
    static State s;
    return s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    // Without this check an all-blank string would reach substr with npos as its start, which
    // throws.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Cuts white space from the caller's serial too, so "A1B2 " and "A1B2" find the same device. The
// pointer goes into the devices vector: use it under the lock and not after devices are added or
// removed.
Device* findByKey(State& st, const char* serial) {
    if (!serial) return nullptr;
    std::string key = trim(serial);
    for (auto& d : st.devices)
        if (d.key == key) return &d;
    return nullptr;
}

Device* findById(State& st, uint64_t id) {
    for (auto& d : st.devices)
        if (d.id == id) return &d;
    return nullptr;
}

// Takes one use of the first fault of a kind, if any; a fault aimed at a command code
// only within an exchange of that code.
std::optional<Fault> takeFault(std::deque<Fault>& faults, int kind,
                               std::optional<uint16_t> code = std::nullopt) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        // A fault without a code matches in any exchange. One with a code is skipped when the
        // caller passes no code, since an empty optional differs from it. Among matching faults
        // the one injected first is used.
        if (it->kind != kind || (it->code && it->code != code)) continue;
        Fault f = *it;
        // The copy above is needed because erase ends the life of the entry. With a count of 2,
        // the first use leaves 1 and the second removes the fault.
        if (--it->remaining == 0) faults.erase(it);
        return f;
    }
    return std::nullopt;
}

// Low byte first: 0x1040 goes out as 40 10.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The two bytes 00 2F mark a read request. Other frames of two bytes or more are taken as write
// frames that begin with their command code.
bool isReadRequest(const uint8_t* tx, size_t len) {
    return len >= 2 && tx[0] == 0x00 && tx[1] == 0x2F;
}

// The command code a transfer belongs to: a read request fetches the last write's answer.
std::optional<uint16_t> exchangeCode(const Device& d, const uint8_t* tx, size_t len) {
    // The read request carries no command code of its own, so it belongs to the last write frame.
    // After a reboot there is none, and faults aimed at a code then leave the read alone.
    if (isReadRequest(tx, len)) return d.pending;
    if (len >= 2) return get16(tx);
    return std::nullopt;
}

// What the converter module clocks out while `tx` comes in.
Bytes answer(Device& d, const uint8_t* tx, size_t len) {
    Bytes rx;
    const std::optional<uint16_t> exchange = exchangeCode(d, tx, len);
    if (isReadRequest(tx, len)) {
        // The three faults are taken independently, so one read request can use up one of each and
        // show them together.
        auto badHeader = takeFault(d.faults, QRNBRIDGE_SIM_FAULT_BAD_READ_ACK, exchange);
        auto badEcho = takeFault(d.faults, QRNBRIDGE_SIM_FAULT_BAD_ECHO, exchange);
        auto ret = takeFault(d.faults, QRNBRIDGE_SIM_FAULT_RET_CODE, exchange);
        // The read answer starts with six bytes: acknowledge header (2), echoed command code (2),
        // return code (1) and a reserved zero, followed by the payload.
        put16(rx, badHeader ? static_cast<uint16_t>(badHeader->value) : kAck);
        uint16_t code = d.pending.value_or(0);
        put16(rx, badEcho ? static_cast<uint16_t>(badEcho->value) : code);
        rx.push_back(ret ? static_cast<uint8_t>(ret->value) : 0);
        rx.push_back(0);  // reserved
        Bytes payload;
        // The order decides which answer wins: one-shot, fixed, then the stored setting for a
        // query or the echoed payload for a setting. A queue that has run empty stays in the map,
        // hence the extra check.
        if (auto q = d.queued.find(code); q != d.queued.end() && !q->second.empty()) {
            payload = std::move(q->second.front());
            q->second.pop_front();
        } else if (auto it = d.replies.find(code); it != d.replies.end()) {
            payload = it->second;
        } else if (code & kQueryBit) {
            // Clearing the query bit gives the setting's code: 0x1100 becomes 0x0100. If nothing
            // was stored there, the payload stays empty and is filled with zeros below.
            auto reg = d.registers.find(static_cast<uint16_t>(code & ~kQueryBit));
            if (reg != d.registers.end()) payload = reg->second;
        } else {
            payload = d.pendingPayload;
        }
        // The requested length decides the payload size. A 10-byte read leaves room for 4 bytes,
        // so an answer of {23} arrives as 23, 0, 0, 0; a longer answer is cut.
        size_t room = len > 6 ? len - 6 : 0;
        payload.resize(room, 0);
        rx.insert(rx.end(), payload.begin(), payload.end());
    } else {
        // This fault spoils the header alone. The write frame is still processed below, so the
        // setting is stored and a following read is answered.
        auto badHeader = takeFault(d.faults, QRNBRIDGE_SIM_FAULT_BAD_WRITE_ACK, exchange);
        put16(rx, badHeader ? static_cast<uint16_t>(badHeader->value) : kAck);
        // At least two bytes are kept for the header here; the final resize cuts a one-byte or
        // empty transfer back to its length.
        rx.resize(std::max<size_t>(len, 2), 0);
        if (len >= 2) {
            uint16_t code = get16(tx);
            if (code == kRebootCode) {
                ++d.counters.reboots;
                // After a reboot a read request echoes code 0 and does not answer the earlier
                // write. The registers keep their values.
                d.pending.reset();
                d.pendingPayload.clear();
            } else {
                d.pending = code;
                d.pendingPayload.assign(tx + 2, tx + len);
                // Query payloads are not stored, as a query must not overwrite a setting. They
                // still become pendingPayload.
                if (!(code & kQueryBit)) d.registers[code] = d.pendingPayload;
            }
        }
    }
    // Cuts the answer when the request is shorter than the header: a 2-byte read request gets the
    // acknowledge header alone.
    rx.resize(len);
    return rx;
}

// Does not look for duplicates; callers must keep the trimmed serial unique, since devices are
// looked up by it.
void addDevice(State& st, const std::string& serial, const std::string& description,
               uint32_t location) {
    Device d;
    d.id = st.nextDeviceId++;
    d.serial = serial;
    d.key = trim(serial);
    d.description = description;
    d.location = location;
    st.devices.push_back(std::move(d));
}

// Runs f on the device of `serial` under the state's lock: its answer, or -1 for an unknown
// device.
template <class F>
int onDevice(const char* serial, F f) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    Device* d = findByKey(st, serial);
    return d ? f(*d) : -1;
}

// Cuts text that does not fit and ends it with a NUL in either case. cap must be at least 1, or
// cap - 1 would wrap around.
void copyText(char* dst, size_t cap, const std::string& s) {
    size_t n = std::min(s.size(), cap - 1);
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

}  // namespace

// ---- The bridge ABI -----------------------------------------------------------------------

QRN_EXPORT uint32_t qrnbridge_abi_version(void) {
    return QRNBRIDGE_ABI_VERSION;
}

// Returns string literals, which live as long as the library is loaded; the caller must not free
// them.
QRN_EXPORT const char* qrnbridge_status_text(int status) {
    switch (status) {
        case QRNBRIDGE_OK:
            return "ok";
        case QRNBRIDGE_ERR_INVALID_ARG:
            return "invalid argument";
        case QRNBRIDGE_ERR_NOT_FOUND:
            return "device not found";
        case QRNBRIDGE_ERR_OPEN:
            return "device cannot be opened";
        case QRNBRIDGE_ERR_INVALID_HANDLE:
            return "invalid handle";
        case QRNBRIDGE_ERR_NOT_CONFIGURED:
            return "SPI master not set up";
        case QRNBRIDGE_ERR_IO:
            return "I/O error";
        case QRNBRIDGE_ERR_DEVICE_GONE:
            return "device unplugged";
        case QRNBRIDGE_ERR_INDEX:
            return "device index out of range";
        default:
            return "unknown status";
    }
}

QRN_EXPORT int qrnbridge_list_devices(uint32_t* count) {
    if (!count) return QRNBRIDGE_ERR_INVALID_ARG;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Returning before the copy leaves the previous snapshot and the caller's count as they were.
    if (takeFault(st.listFaults, QRNBRIDGE_SIM_FAULT_LIST_ERROR)) return QRNBRIDGE_ERR_IO;
    st.snapshot = st.devices;
    *count = static_cast<uint32_t>(st.snapshot.size());
    return QRNBRIDGE_OK;
}

QRN_EXPORT int qrnbridge_get_device_info(uint32_t index, qrnbridge_device_info* info) {
    if (!info) return QRNBRIDGE_ERR_INVALID_ARG;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (index >= st.snapshot.size()) return QRNBRIDGE_ERR_INDEX;
    const Device& snap = st.snapshot[index];
    // Faults are taken from the live device, because the snapshot holds its own copy of the fault
    // queue. A device unplugged since the listing has no live entry and is still described from
    // the snapshot.
    if (Device* live = findById(st, snap.id))
        if (takeFault(live->faults, QRNBRIDGE_SIM_FAULT_INFO_ERROR)) return QRNBRIDGE_ERR_IO;
    *info = {};
    copyText(info->serial, sizeof info->serial, snap.serial);
    copyText(info->description, sizeof info->description, snap.description);
    info->location = snap.location;
    // Bit 0 of the flags reports an open handle. It is worked out from the current handles, not
    // from the time of the listing.
    for (const auto& [h, handle] : st.handles)
        if (handle.deviceId == snap.id) info->flags |= 1u;
    return QRNBRIDGE_OK;
}

QRN_EXPORT int qrnbridge_open_by_serial(const char* serial, qrnbridge_handle* out) {
    if (!serial || !out) return QRNBRIDGE_ERR_INVALID_ARG;
    *out = nullptr;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Opened by the serial number exactly as the caller names it (white space cut on ours).
    Device* d = nullptr;
    // Compares without trimming the caller's text, unlike findByKey: a device reported as "A1B2 "
    // opens as "A1B2", and passing "A1B2 " finds nothing.
    for (auto& dev : st.devices)
        if (dev.key == serial) d = &dev;
    if (!d) return QRNBRIDGE_ERR_NOT_FOUND;
    if (takeFault(d->faults, QRNBRIDGE_SIM_FAULT_OPEN_ERROR)) return QRNBRIDGE_ERR_OPEN;
    // Nothing limits a device to one handle; each open gets a new number, and closed numbers are
    // not used again.
    uintptr_t id = st.nextHandle++;
    st.handles[id] = Handle{d->id};
    ++d->counters.opens;
    ++d->counters.open_handles;
    *out = reinterpret_cast<qrnbridge_handle>(id);
    return QRNBRIDGE_OK;
}

QRN_EXPORT int qrnbridge_spi_master_init(qrnbridge_handle h, uint32_t mode, uint32_t clock_divider,
                                         uint32_t cpha, uint32_t cpol, uint32_t slave_select) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == st.handles.end()) return QRNBRIDGE_ERR_INVALID_HANDLE;
    Device* d = findById(st, it->second.deviceId);
    if (!d) return QRNBRIDGE_ERR_DEVICE_GONE;
    // Taken before the arguments are checked, so a call with bad arguments also uses up the fault.
    if (takeFault(d->faults, QRNBRIDGE_SIM_FAULT_INIT_ERROR)) return QRNBRIDGE_ERR_IO;
    // A power of two has a single bit set, so d & (d - 1) is 0: 16 & 15 is 0 and passes, 12 & 11
    // is 8 and is refused.
    bool divOk =
        clock_divider >= 2 && clock_divider <= 512 && (clock_divider & (clock_divider - 1)) == 0;
    if (!divOk || (mode != 1 && mode != 2 && mode != 4) || cpha > 1 || cpol > 1 ||
        slave_select == 0 || slave_select > 0xF)
        return QRNBRIDGE_ERR_INVALID_ARG;
    // Reached only when the whole set-up is accepted. A refused call leaves an earlier set-up of
    // this handle in force.
    it->second.configured = true;
    auto& c = d->counters;
    // The counters show the last accepted set-up on any handle of the device and are not cleared
    // by a close.
    c.spi_configured = 1;
    c.spi_mode = mode;
    c.spi_clock_divider = clock_divider;
    c.spi_cpha = cpha;
    c.spi_cpol = cpol;
    c.spi_slave_select = slave_select;
    return QRNBRIDGE_OK;
}

QRN_EXPORT int qrnbridge_spi_transfer(qrnbridge_handle h, const uint8_t* tx, uint8_t* rx,
                                      size_t len, size_t* transferred, int /*end_transaction*/) {
    // Zeroed before the other checks, so a caller that passes the pointer reads 0 after an error
    // status.
    if (transferred) *transferred = 0;
    if ((len && (!tx || !rx)) || !transferred) return QRNBRIDGE_ERR_INVALID_ARG;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == st.handles.end()) return QRNBRIDGE_ERR_INVALID_HANDLE;
    Device* d = findById(st, it->second.deviceId);
    if (!d) return QRNBRIDGE_ERR_DEVICE_GONE;
    if (!it->second.configured) return QRNBRIDGE_ERR_NOT_CONFIGURED;
    // Recording starts here: calls refused above, such as those on a handle not set up, do not
    // appear among the transfers.
    Transfer rec{Bytes(tx, tx + len), {}};
    const std::optional<uint16_t> exchange = exchangeCode(*d, tx, len);
    // Checked before answer() runs, so a failed transfer changes no register, keeps pending as it
    // was and uses up no queued answer.
    if (takeFault(d->faults, QRNBRIDGE_SIM_FAULT_TRANSFER_ERROR, exchange)) {
        d->transfers.push_back(std::move(rec));
        return QRNBRIDGE_ERR_IO;
    }
    Bytes answerBytes = answer(*d, tx, len);
    size_t n = len;
    // The device has already processed the whole frame at this point; only what the caller gets
    // back is shortened, and the status is still OK. With len 10, a value of 3 gives 7 bytes, 0
    // counts as 1 and gives 9, and 20 gives 0.
    if (auto s = takeFault(d->faults, QRNBRIDGE_SIM_FAULT_SHORT_TRANSFER, exchange)) {
        size_t missing = static_cast<size_t>(std::max(1, s->value));
        n = len > missing ? len - missing : 0;
    }
    // Bytes of rx beyond n keep what the caller had in them.
    std::copy(answerBytes.begin(), answerBytes.begin() + static_cast<std::ptrdiff_t>(n), rx);
    rec.rx.assign(answerBytes.begin(), answerBytes.begin() + static_cast<std::ptrdiff_t>(n));
    d->transfers.push_back(std::move(rec));
    *transferred = n;
    return QRNBRIDGE_OK;
}

QRN_EXPORT int qrnbridge_close(qrnbridge_handle h) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == st.handles.end()) return QRNBRIDGE_ERR_INVALID_HANDLE;
    uint64_t devId = it->second.deviceId;
    // Erased before the fault is looked at, so the handle is gone even when an error is reported,
    // and closing it again gives the invalid handle status.
    st.handles.erase(it);
    Device* d = findById(st, devId);
    // Closing a handle of an unplugged device succeeds; there are no counters left to update.
    if (!d) return QRNBRIDGE_OK;
    ++d->counters.closes;
    --d->counters.open_handles;
    if (takeFault(d->faults, QRNBRIDGE_SIM_FAULT_CLOSE_ERROR)) return QRNBRIDGE_ERR_IO;
    return QRNBRIDGE_OK;
}

// ---- Scripting ----------------------------------------------------------------------------

QRN_EXPORT void qrnbridge_sim_reset(void) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Handles of earlier users stay known so that closing them is no error; their devices
    // are gone.
    st.devices.clear();
    st.snapshot.clear();
    st.listFaults.clear();
}

QRN_EXPORT int qrnbridge_sim_add_device(const char* serial, const char* description,
                                        uint32_t location) {
    if (!serial || !description) return -1;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (findByKey(st, serial)) return -1;
    addDevice(st, serial, description, location);
    return 0;
}

QRN_EXPORT int qrnbridge_sim_remove_device(const char* serial) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    Device* d = findByKey(st, serial);
    if (!d) return -1;
    // The pointer's distance from the start of the vector is the index to erase. Handles stay in
    // the map, and their calls then report the device as gone.
    st.devices.erase(st.devices.begin() + (d - st.devices.data()));
    return 0;
}

QRN_EXPORT int qrnbridge_sim_load_preset(const char* name) {
    struct Entry {
        const char* serial;
        const char* description;
        uint32_t location;
    };
    static const Entry kOne[] = {{"A1B2", "LXM-0952", 4113}};
    static const Entry kTwo[] = {{"A1B2", "LXM-0952", 4113}, {"C3D4", "LXM-0952", 4114}};
    // A converter between other products and near misses of its description.
    static const Entry kMixed[] = {{"A1B2 ", "LXM-0952", 4113},
                                   {"X9Y8", "Other bridge", 4120},
                                   {"L0W3", "lxm-0952", 4121},
                                   {"S7T6", " LXM-0952 ", 4122},
                                   {"E5F6", "LXM-0952-B", 4123}};
    if (!name) return -1;
    std::string n = name;
    // "empty" passes the checks below with count 0, so the list is cleared and nothing is added.
    const Entry* begin = nullptr;
    size_t count = 0;
    if (n == "one") {
        begin = kOne;
        count = std::size(kOne);
    } else if (n == "two") {
        begin = kTwo;
        count = std::size(kTwo);
    } else if (n == "mixed") {
        begin = kMixed;
        count = std::size(kMixed);
    } else if (n != "empty") {
        return -1;
    }
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Cleared only after the name was recognised, so an unknown name changes nothing. The old
    // devices' handles stop working even if the preset has the same serials, as the new devices
    // get new ids.
    st.devices.clear();
    for (size_t i = 0; i < count; ++i)
        addDevice(st, begin[i].serial, begin[i].description, begin[i].location);
    return 0;
}

QRN_EXPORT int qrnbridge_sim_set_reply(const char* serial, uint16_t code, const uint8_t* payload,
                                       size_t len) {
    if (len && !payload) return -1;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    Device* d = findByKey(st, serial);
    if (!d) return -1;
    // Replaces an earlier fixed answer for the code. For a query code it also hides the stored
    // setting, so later writes no longer show in the answer.
    d->replies[code] = Bytes(payload, payload + len);
    return 0;
}

QRN_EXPORT int qrnbridge_sim_queue_reply(const char* serial, uint16_t code, const uint8_t* payload,
                                         size_t len) {
    if (len && !payload) return -1;
    return onDevice(serial, [&](Device& d) {
        d.queued[code].emplace_back(payload, payload + len);
        return 0;
    });
}

QRN_EXPORT int qrnbridge_sim_inject_code(const char* serial, uint16_t code, int fault, int value,
                                         uint32_t count) {
    // Only faults that happen within one command's exchange can be aimed at its code.
    if (fault < QRNBRIDGE_SIM_FAULT_BAD_WRITE_ACK || fault > QRNBRIDGE_SIM_FAULT_TRANSFER_ERROR)
        return -1;
    return onDevice(serial, [&](Device& d) {
        // A count of 0 is not queued: takeFault would wrap it to 4294967295 and the fault would
        // hardly end.
        if (count) d.faults.push_back({fault, value, count, code});
        return 0;
    });
}

namespace {
// A state value as the module sends it: a negative v as 16 - v (bit 0x10 set).
uint8_t encodedState(int v) {
    // For example -1 becomes 17 (0x11) and -15 becomes 31 (0x1F), while 5 stays 5. The low four
    // bits hold the size, which is why values are limited to -15..15.
    return static_cast<uint8_t>(v < 0 ? 16 - v : v);
}
void setStatus(Device& d, int system, int ploLock, int refLock) {
    // The combined answer and the three single ones are set together, so a reader of 0x1040 sees
    // the same states as a reader of 0x1041 to 0x1043.
    d.replies[0x1040] = {encodedState(system), encodedState(ploLock), encodedState(refLock), 0};
    d.replies[0x1041] = {encodedState(system)};
    d.replies[0x1042] = {encodedState(ploLock)};
    d.replies[0x1043] = {encodedState(refLock)};
}
void putLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

QRN_EXPORT int qrnbridge_sim_module_status(const char* serial, int system, int plo_lock,
                                           int ref_lock) {
    // All three values are checked before the device is touched, so a refused call changes none of
    // the answers.
    for (int v : {system, plo_lock, ref_lock})
        if (v < -15 || v > 15) return -1;
    return onDevice(serial, [&](Device& d) {
        setStatus(d, system, plo_lock, ref_lock);
        return 0;
    });
}

QRN_EXPORT int qrnbridge_sim_load_module(const char* serial) {
    return onDevice(serial, [](Device& d) {
        // The module's serial number is the bridge's with the product suffix, NUL-padded.
        Bytes sn(d.key.begin(), d.key.end());
        const std::string suffix = "-0952";
        sn.insert(sn.end(), suffix.begin(), suffix.end());
        // "A1B2-0952" has 9 bytes and gets 7 NULs. A bridge serial longer than 10 bytes loses the
        // end of the suffix here.
        sn.resize(16, 0);
        d.replies[0x1000] = {23};
        d.replies[0x1001] = sn;
        d.replies[0x1010] = {1, 2};
        d.replies[0x1020] = {3, 1, 0, 0};
        Bytes capability, range;
        putLe32(capability, QRNBRIDGE_SIM_MODULE_CAP_MIN);
        putLe32(capability, QRNBRIDGE_SIM_MODULE_CAP_MAX);
        putLe32(range, QRNBRIDGE_SIM_MODULE_RANGE_MIN);
        putLe32(range, QRNBRIDGE_SIM_MODULE_RANGE_MAX);
        d.replies[0x1030] = capability;
        d.replies[0x1031] = range;
        setStatus(d, 0, 0, 0);
        // Settings the queries read back: the frequency and the reference configuration
        // (internal, no output).
        Bytes freq;
        putLe32(freq, QRNBRIDGE_SIM_MODULE_RANGE_MIN);
        // Stored as registers rather than fixed answers, so a later write of 0x0100 changes what
        // 0x1100 returns. Until then 0x1100 reads 6000000 as 80 8D 5B 00.
        d.registers[0x0100] = freq;
        d.registers[0x0200] = {0, 0};
        return 0;
    });
}

QRN_EXPORT int qrnbridge_sim_inject(const char* serial, int fault, int value, uint32_t count) {
    if (fault < QRNBRIDGE_SIM_FAULT_BAD_WRITE_ACK || fault > QRNBRIDGE_SIM_FAULT_LIST_ERROR)
        return -1;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    // Comes before the device lookup, so a count of 0 succeeds even for an unknown serial.
    if (count == 0) return 0;
    if (fault == QRNBRIDGE_SIM_FAULT_LIST_ERROR) {
        st.listFaults.push_back({fault, value, count});
        return 0;
    }
    Device* d = findByKey(st, serial);
    if (!d) return -1;
    d->faults.push_back({fault, value, count});
    return 0;
}

QRN_EXPORT int qrnbridge_sim_counters_get(const char* serial, qrnbridge_sim_counters* out) {
    if (!out) return -1;
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    Device* d = findByKey(st, serial);
    if (!d) return -1;
    *out = d->counters;
    return 0;
}

QRN_EXPORT long qrnbridge_sim_transfer_count(const char* serial) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    Device* d = findByKey(st, serial);
    return d ? static_cast<long>(d->transfers.size()) : -1;
}

QRN_EXPORT int qrnbridge_sim_transfer_get(const char* serial, size_t index, uint8_t* tx,
                                          size_t tx_cap, size_t* tx_len, uint8_t* rx, size_t rx_cap,
                                          size_t* rx_len) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    Device* d = findByKey(st, serial);
    if (!d || index >= d->transfers.size()) return -1;
    const Transfer& t = d->transfers[index];
    // The full lengths are stored even when the buffers are smaller, so a caller can ask for them
    // first with null buffers and then fetch the bytes.
    if (tx_len) *tx_len = t.tx.size();
    if (rx_len) *rx_len = t.rx.size();
    if (tx) std::copy_n(t.tx.begin(), std::min(tx_cap, t.tx.size()), tx);
    if (rx) std::copy_n(t.rx.begin(), std::min(rx_cap, t.rx.size()), rx);
    return 0;
}

QRN_EXPORT int qrnbridge_sim_clear_transfers(const char* serial) {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    Device* d = findByKey(st, serial);
    if (!d) return -1;
    // Indexes start again at 0 with the next transfer; the counters are kept.
    d->transfers.clear();
    return 0;
}
