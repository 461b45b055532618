/*
 * Answers a surface controller's text and binary-block commands from state held in memory. For a
 * received command, respond() strips the line ending, logs it, splits it into name and argument
 * and lets a configured fault answer first; otherwise handle() reads or changes the state. Most
 * pattern and memory commands act on the module of the selected port, so SET_RIS_CHANNEL decides
 * where later ones land. The public accessors reach the same state from outside, and mu_
 * serialises them with command handling.
 */
#include "sim/devices/surface/surface.h"

#include <stdexcept>

#include "sim/transports/replies.h"

namespace qrn::sim {

using replies::integer;
using replies::text;

namespace {

TcpReply ok() {
    return text("OK");
}

// Iterating as unsigned char matters: with a signed char, a byte of 0x80 or more would give a
// negative index into digits. Byte 0xA7 becomes "a7", or "A7" when upper is set.
std::string hexOf(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The words as the controller stores them: row after row, most significant byte first.
std::string wordBytes(const SurfaceController::Words& w) {
    std::string out;
    for (uint32_t v : w)
        for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
    return out;
}

// Builds each word by shifting in four bytes, most significant first; littleEndian walks each
// group of four backwards. Bytes 01 02 03 04 give 0x01020304, or 0x04030201 when littleEndian is
// set. Words without four full bytes stay zero, so 10 bytes fill two words, and bytes past the
// 32nd word are ignored.
SurfaceController::Words wordsOfBytes(std::string_view b, bool littleEndian) {
    SurfaceController::Words w{};
    for (std::size_t i = 0; i < w.size() && (i + 1) * 4 <= b.size(); ++i) {
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto byte = static_cast<unsigned char>(b[i * 4 + (littleEndian ? 3 - k : k)]);
            v = (v << 8) | byte;
        }
        w[i] = v;
    }
    return w;
}

// "#<d><N>" at `mark`: the declared length and where the data starts; none when malformed.
std::optional<std::pair<std::size_t, std::size_t>> blockHeader(const std::string& s,
                                                               std::size_t mark) {
    // The digit after the mark says how many length digits follow: "#3128" at mark 0 has 3 digits,
    // declares 128 and puts the data at offset 5. A leading 0 is malformed here.
    if (mark + 1 >= s.size() || s[mark + 1] < '1' || s[mark + 1] > '9') return std::nullopt;
    const std::size_t digits = static_cast<std::size_t>(s[mark + 1] - '0');
    // A header cut off inside its length digits is rejected; the data itself may still be missing
    // or short, since only the header is checked.
    if (mark + 2 + digits > s.size()) return std::nullopt;
    auto n = integer(s.substr(mark + 2, digits));
    if (!n) return std::nullopt;
    return std::make_pair(static_cast<std::size_t>(*n), mark + 2 + digits);
}

}  // namespace

std::string SurfaceController::defaultFeInfo() {
    return R"({"1": {"module_sn": "RIS-0001-M1", "freq": 28000, "hw_ver": "1.0",)"
           R"( "fpga_ver": "1.0.0.0", "element_spacing": [5400, 5400],)"
           R"( "antenna_size": [32, 32], "driver_size": [32, 32],)"
           R"( "edge_gap_size": [49100, 50500, 49760, 49840]}})";
}

SurfaceController::SurfaceController(SurfaceConfig config, std::string address)
    : TcpPersonality(std::move(address)), cfg_(std::move(config)) {
    // The default fills in only at construction, so a later setFeInfo("") really makes the reply
    // text empty.
    if (cfg_.feInfo.empty()) cfg_.feInfo = defaultFeInfo();
    dev_->setFramer(&TcpDevice::blockFramer);
    // The responder captures this, so the object must outlive any command the device still
    // delivers.
    dev_->setResponder([this](const std::string& cmd) { return respond(cmd); });
}

SurfaceController::~SurfaceController() {
    // Stops here rather than leaving it to the base class, because the responder uses members of
    // this class that are gone by the time the base destructor runs.
    stop();
}

namespace {
// Guards the port - 1 index into modules_, so ports run from 1 to 4. The callers run it before
// taking mu_, and a bad port throws without touching any state.
void checkPort(int port) {
    if (port < 1 || port > SurfaceController::kPorts)
        throw std::out_of_range("surface port " + std::to_string(port));
}
}  // namespace

std::string SurfaceController::sn() const {
    std::lock_guard<std::mutex> l(mu_);
    return cfg_.sn;
}
void SurfaceController::clearCommands() {
    std::lock_guard<std::mutex> l(mu_);
    commands_.clear();
    blocks_.clear();
}
std::vector<SurfaceController::Block> SurfaceController::blocks() const {
    std::lock_guard<std::mutex> l(mu_);
    return blocks_;
}
void SurfaceController::setFw(std::string fw) {
    std::lock_guard<std::mutex> l(mu_);
    cfg_.fw = std::move(fw);
}
void SurfaceController::setHw(std::string hw) {
    std::lock_guard<std::mutex> l(mu_);
    cfg_.hw = std::move(hw);
}
void SurfaceController::setFeInfo(std::string reply) {
    std::lock_guard<std::mutex> l(mu_);
    cfg_.feInfo = std::move(reply);
}
SurfaceController::Net SurfaceController::net() const {
    std::lock_guard<std::mutex> l(mu_);
    return net_;
}
void SurfaceController::setNet(Net n) {
    std::lock_guard<std::mutex> l(mu_);
    net_ = std::move(n);
}
int SurfaceController::port() const {
    std::lock_guard<std::mutex> l(mu_);
    return port_;
}
void SurfaceController::setPort(int port) {
    checkPort(port);
    std::lock_guard<std::mutex> l(mu_);
    port_ = port;
}
std::string SurfaceController::findMe() const {
    std::lock_guard<std::mutex> l(mu_);
    return findMe_;
}
std::string SurfaceController::extSpi() const {
    std::lock_guard<std::mutex> l(mu_);
    return extSpi_;
}
void SurfaceController::setExtSpi(std::string t) {
    std::lock_guard<std::mutex> l(mu_);
    extSpi_ = std::move(t);
}
void SurfaceController::setHexUpper(bool upper) {
    std::lock_guard<std::mutex> l(mu_);
    hexUpper_ = upper;
}

SurfaceController::Words SurfaceController::pattern(int port) const {
    checkPort(port);
    std::lock_guard<std::mutex> l(mu_);
    return modules_[static_cast<std::size_t>(port - 1)].words;
}
void SurfaceController::setPattern(int port, const Words& words) {
    checkPort(port);
    std::lock_guard<std::mutex> l(mu_);
    modules_[static_cast<std::size_t>(port - 1)].words = words;
}
std::map<int, std::string> SurfaceController::memory(int port) const {
    checkPort(port);
    std::lock_guard<std::mutex> l(mu_);
    return modules_[static_cast<std::size_t>(port - 1)].memory;
}
void SurfaceController::setMemory(int port, int index, std::string bytes) {
    checkPort(port);
    std::lock_guard<std::mutex> l(mu_);
    modules_[static_cast<std::size_t>(port - 1)].memory[index] = std::move(bytes);
}
int SurfaceController::pointer(int port) const {
    checkPort(port);
    std::lock_guard<std::mutex> l(mu_);
    return modules_[static_cast<std::size_t>(port - 1)].pointer;
}
std::string SurfaceController::loadedId(int port) const {
    checkPort(port);
    std::lock_guard<std::mutex> l(mu_);
    return modules_[static_cast<std::size_t>(port - 1)].loadedId;
}

// Appends without replacing, so several faults can exist for one name; respond() tries them in the
// order they were added.
void SurfaceController::setFault(const std::string& name, TcpReply reply, int nth,
                                 std::optional<std::string> arg, std::optional<int> port) {
    std::lock_guard<std::mutex> l(mu_);
    faults_.push_back({name, std::move(reply), nth, std::move(arg), port, 0});
}
// Replaces a pending n-th command fault and restarts the count, so nth is relative to this call.
void SurfaceController::setFaultOnCommand(int nth, TcpReply reply) {
    std::lock_guard<std::mutex> l(mu_);
    nthFault_ = std::make_pair(nth, std::move(reply));
    sinceNth_ = 0;
}
void SurfaceController::clearFaults() {
    std::lock_guard<std::mutex> l(mu_);
    faults_.clear();
    nthFault_.reset();
}

// The caller must hold mu_. The index is valid because setPort() and SET_RIS_CHANNEL both check
// the range before they store port_.
SurfaceController::Module& SurfaceController::current() {
    return modules_[static_cast<std::size_t>(port_ - 1)];
}

// Holds mu_ through handle(), so a command is applied as one step. handle() must therefore use the
// members directly: public accessors such as port() lock the same non-recursive mutex.
std::optional<TcpReply> SurfaceController::respond(const std::string& received) {
    std::string raw = received;
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::lock_guard<std::mutex> l(mu_);
    // Logged before the fault checks, so commands answered by a fault appear in the log too.
    commands_.push_back(raw);
    std::string name, arg;
    const std::size_t mark = raw.find('#');
    const auto block = mark == std::string::npos ? std::nullopt : blockHeader(raw, mark);
    if (block) {
        name = raw.substr(0, mark);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // The declared length is recorded but not enforced: the argument is everything after the
        // header. A block declaring 128 with 100 bytes present gets declared 128 and actual 100,
        // and the handlers judge the actual size.
        Block b{name, block->first, raw.size() - block->second, raw.substr(block->second)};
        blocks_.push_back(b);
        arg = b.data;
    } else {
        // Text commands, and those with a malformed block header, split at the first space.
        // Without a space, substr(0, npos) takes the whole line as the name.
        const std::size_t space = raw.find(' ');
        name = raw.substr(0, space);
        arg = space == std::string::npos ? "" : raw.substr(space + 1);
    }
    // Counts only while such a fault is pending, and fires once. It comes before the named faults,
    // so the command it answers does not advance their seen counters.
    if (nthFault_ && ++sinceNth_ == nthFault_->first) {
        TcpReply r = nthFault_->second;
        nthFault_.reset();
        return r;
    }
    for (Fault& f : faults_) {
        // The port condition is tested against the port selected before this command runs, which
        // matters for a fault on SET_RIS_CHANNEL itself.
        if (f.name != name || (f.arg && *f.arg != arg) || (f.port && *f.port != port_)) continue;
        ++f.seen;
        // A match that is not yet due still counts, then the loop goes on to later entries. With
        // nth 2, the first match passes on and the second gets the reply.
        if (f.nth == 0 || f.nth == f.seen) return f.reply;
    }
    return handle(name, arg, raw);
}

TcpReply SurfaceController::handle(const std::string& name, const std::string& arg,
                                   const std::string& raw) {
    if (name == "GET_SN") return text(cfg_.sn);
    if (name == "GET_FW_VER") return text(cfg_.fw);
    if (name == "GET_HW_VER") return text(cfg_.hw);
    if (name == "GET_FE_INFO") return text(cfg_.feInfo);
    if (name == "MAC?") return text(net_.mac);
    if (name == "STATIC_IP?") return text(net_.staticIp);
    if (name == "GET_IP_MODE") return text(net_.ipMode);
    if (name == "GET_SUBNET_MASK") return text(net_.mask);
    if (name == "GET_GATEWAY") return text(net_.gateway);
    if (name == "SET_IP_MODE") {
        net_.ipMode = arg;
        return ok();
    }
    if (name == "SET_SUBNET_MASK") {
        net_.mask = arg;
        return ok();
    }
    if (name == "SET_GATEWAY") {
        net_.gateway = arg;
        // Success is a status reply here, unlike the "OK" text of the two setters above.
        return TcpReply::status(0);
    }
    if (name == "GET_RIS_CHANNEL") return text(std::to_string(port_));
    if (name == "SET_RIS_CHANNEL") {
        auto p = integer(arg);
        if (!p || *p < 1 || *p > kPorts) return TcpReply::refusal();
        port_ = static_cast<int>(*p);
        return ok();
    }
    if (name == "SET_MODULE_FIND_ME") {
        findMe_ = arg;
        return ok();
    }
    if (name == "GET_EXT_SPI") return text(extSpi_);
    if (name == "SET_EXT_SPI") {
        if (arg != "0" && arg != "1") return TcpReply::refusal();
        extSpi_ = arg;
        return ok();
    }
    if (name == "SET_PATTERN") {
        // Parses into a local array, so a refusal halfway through the list leaves the module's
        // pattern as it was.
        Words w{};
        std::size_t i = 0, start = 0;
        while (start <= arg.size() && i < w.size()) {
            std::size_t comma = arg.find(',', start);
            if (comma == std::string::npos) comma = arg.size();
            auto v = integer(arg.substr(start, comma - start));
            if (!v || *v < 0 || *v > 0xFFFFFFFFLL) return TcpReply::refusal();
            w[i++] = static_cast<uint32_t>(*v);
            start = comma + 1;
        }
        // Exactly 32 values must use up the argument. After the last value without a comma, start
        // is arg.size() + 1; a trailing comma or a 33rd value leaves start within the argument and
        // is refused.
        if (i != w.size() || start <= arg.size()) return TcpReply::refusal();
        current().words = w;
        return ok();
    }
    if (name == "SET_PATTERN_DIRECT") {
        if (arg.size() != 128) return TcpReply::refusal();
        // Direct data has the least significant byte first, whereas LOAD_PATTERN_ID reads slot
        // bytes most significant first. The same 128 bytes therefore give different words by the
        // two routes.
        current().words = wordsOfBytes(arg, true);
        return ok();
    }
    if (name == "GET_PATTERN") {
        // Takes the port from its argument and ignores the selected one, unlike the other pattern
        // commands.
        auto p = integer(arg);
        if (!p || *p < 1 || *p > kPorts) return TcpReply::refusal();
        return text(hexOf(wordBytes(modules_[static_cast<std::size_t>(*p - 1)].words), hexUpper_));
    }
    if (name == "SET_PATTERN_ID_PTR") {
        auto i = integer(arg);
        if (!i || *i < 0 || *i >= kSlots) return TcpReply::refusal();
        current().pointer = static_cast<int>(*i);
        return ok();
    }
    if (name == "GET_PATTERN_ID_PTR") return text(std::to_string(current().pointer));
    if (name == "SET_PATTERN_ID_DATA") {
        // Requires a block mark in the raw command, so plain text of the right length is refused.
        // The pointer does not advance after a write; the client must set it for the next slot.
        if (raw.find('#') == std::string::npos || arg.size() != kSlotBytes)
            return TcpReply::refusal();
        current().memory[current().pointer] = arg;
        return ok();
    }
    if (name == "GET_PATTERN_ID_DATA") {
        // Uses find() so that reading an unwritten slot does not create an entry; it reads as 128
        // zero bytes, giving 256 hex zeros.
        auto it = current().memory.find(current().pointer);
        const std::string bytes =
            it == current().memory.end() ? std::string(kSlotBytes, '\0') : it->second;
        return text(hexOf(bytes, hexUpper_));
    }
    if (name == "LOAD_PATTERN_ID") {
        auto i = integer(arg);
        if (!i || *i < 0 || *i >= kSlots) return TcpReply::refusal();
        Module& m = current();
        auto it = m.memory.find(static_cast<int>(*i));
        // Loading an unwritten slot is accepted and clears the pattern to zeros. The slot comes
        // from the argument, and the pointer keeps its value.
        m.words = it == m.memory.end() ? Words{} : wordsOfBytes(it->second, false);
        m.loadedId = std::to_string(*i);
        return ok();
    }
    if (name == "GET_LOADED_ID") return text(current().loadedId);
    if (name == "ERASE_PATTERN_ROM") {
        // Empties the memory of the selected module only; its current pattern, pointer and loaded
        // id stay.
        current().memory.clear();
        return ok();
    }
    return TcpReply::refusal();
}

}  // namespace qrn::sim
