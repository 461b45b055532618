/*
 * Loads the USB-to-SPI bridge library with dlopen, resolves its C entry points into a table and
 * turns failed status codes into exceptions. Control runs from path choice through load() and
 * openBySerial() to the SPI set-up, transfers and close on one device. Each device holds a shared
 * pointer to its library, so dlclose cannot run while a device object still needs the code. The
 * chosen path is the state shared across the process; it sits behind a mutex and affects later
 * loads, not libraries already loaded.
 */
#include "comm/usb_bridge.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <type_traits>

#include "core/errors.h"
#include "core/utils.h"

namespace qrn::comm {

namespace {

std::mutex& pathMutex() {
    static std::mutex m;
    return m;
}
// Callers hold pathMutex() while they use the returned reference; nullopt means no path was set.
std::optional<std::string>& pathSlot() {
    static std::optional<std::string> p;
    return p;
}

// The cap bounds the scan: a 64-byte field without a NUL gives all 64 bytes and nothing past the
// field is read.
std::string textField(const char* field, std::size_t cap) {
    return std::string(field, strnlen(field, cap));
}

}  // namespace

void setUsbBridgeLibraryPath(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(pathMutex());
    if (path && path->empty()) path.reset();
    pathSlot() = std::move(path);
}

std::string usbBridgeLibraryPath() {
    {
        // The return value is copied while the lock is held, so a concurrent setter cannot change
        // it midway.
        std::lock_guard<std::mutex> lock(pathMutex());
        if (pathSlot()) return *pathSlot();
    }
    const char* env = std::getenv(kUsbBridgeLibraryEnv);
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    return kUsbBridgeDefaultLibrary;
}

// ---- UsbBridgeLibrary ---------------------------------------------------------------------

std::shared_ptr<UsbBridgeLibrary> UsbBridgeLibrary::load() {
    return load(usbBridgeLibraryPath());
}

std::shared_ptr<UsbBridgeLibrary> UsbBridgeLibrary::load(const std::string& path) {
    // RTLD_LOCAL keeps its symbols out of everybody else's way; one path gives one handle,
    // so the simulator's scripting shares the library's state with us.
    std::filesystem::path file;
    // A path that cannot be converted is reported with the same type as a failed dlopen, so
    // callers handle one "unavailable" case.
    try {
        file = utils::fsPath(path);
    } catch (const Error& e) {
        throw UsbBridgeUnavailable("cannot load USB bridge library " + path + ": " + e.message());
    }
    // RTLD_NOW makes unresolved functions fail here instead of at a first call in mid-transfer.
    void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        const char* err = dlerror();
        throw UsbBridgeUnavailable("cannot load USB bridge library " + path + ": " +
                                   (err ? err : "unknown error"));
    }
    // From here lib owns dl, so a throw below unloads the library through the destructor.
    std::shared_ptr<UsbBridgeLibrary> lib(new UsbBridgeLibrary(path, dl));
    // The cast target is deduced from the slot, so each Api member's declared type must match the
    // C signature.
    auto resolve = [&](const char* name, auto& slot) {
        void* sym = dlsym(dl, name);
        if (!sym) throw UsbBridgeError("USB bridge library " + path + " lacks entry point " + name);
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    Api& a = lib->api_;
    resolve("qrnbridge_abi_version", a.abiVersion);
    resolve("qrnbridge_status_text", a.statusText);
    resolve("qrnbridge_list_devices", a.listDevices);
    resolve("qrnbridge_get_device_info", a.deviceInfo);
    resolve("qrnbridge_open_by_serial", a.openBySerial);
    resolve("qrnbridge_spi_master_init", a.spiMasterInit);
    resolve("qrnbridge_spi_transfer", a.spiTransfer);
    resolve("qrnbridge_close", a.close);
    uint32_t version = a.abiVersion();
    if (version != QRNBRIDGE_ABI_VERSION)
        throw UsbBridgeError("USB bridge library " + path + " speaks ABI version " +
                             std::to_string(version) + ", expected " +
                             std::to_string(QRNBRIDGE_ABI_VERSION));
    return lib;
}

UsbBridgeLibrary::~UsbBridgeLibrary() {
    if (dl_) dlclose(dl_);
}

std::string UsbBridgeLibrary::describe() const {
    return "<USB bridge library '" + path_ + "' ABI " + std::to_string(QRNBRIDGE_ABI_VERSION) + ">";
}

std::string UsbBridgeLibrary::statusMessage(const char* call, int status) const {
    // Without a text, status 4 from "close" reads "close failed: unknown status (4)".
    const char* text = api_.statusText ? api_.statusText(status) : nullptr;
    return std::string(call) + " failed: " + (text ? text : "unknown status") + " (" +
           std::to_string(status) + ")";
}

uint32_t UsbBridgeLibrary::createDeviceInfoList() {
    uint32_t count = 0;
    int st = api_.listDevices(&count);
    if (st != QRNBRIDGE_OK) throw UsbBridgeError(statusMessage("list_devices", st), st);
    return count;
}

UsbBridgeDeviceInfo UsbBridgeLibrary::deviceInfoDetail(uint32_t index) {
    // Zeroed first, so fields the library leaves untouched read as empty or 0.
    qrnbridge_device_info raw{};
    int st = api_.deviceInfo(index, &raw);
    if (st != QRNBRIDGE_OK) throw UsbBridgeError(statusMessage("get_device_info", st), st);
    UsbBridgeDeviceInfo info;
    info.serial = textField(raw.serial, sizeof raw.serial);
    info.description = textField(raw.description, sizeof raw.description);
    info.location = raw.location;
    info.flags = raw.flags;
    return info;
}

std::unique_ptr<UsbBridgeDevice> UsbBridgeLibrary::openBySerial(const std::string& serial) {
    // c_str() would end at the NUL: "AB\0C" would be looked up as "AB" and might open another
    // device.
    if (serial.find('\0') != std::string::npos)
        throw UsbBridgeError("open_by_serial: serial number holds a NUL byte",
                             QRNBRIDGE_ERR_INVALID_ARG);
    qrnbridge_handle h = nullptr;
    int st = api_.openBySerial(serial.c_str(), &h);
    if (st != QRNBRIDGE_OK || !h) {
        // Success without a handle becomes an open error, so the exception never carries the OK
        // status.
        if (st == QRNBRIDGE_OK) st = QRNBRIDGE_ERR_OPEN;
        throw UsbBridgeError(statusMessage("open_by_serial", st) + ": " + serial, st);
    }
    return std::unique_ptr<UsbBridgeDevice>(new UsbBridgeDevice(shared_from_this(), h));
}

// ---- UsbBridgeDevice ----------------------------------------------------------------------

UsbBridgeDevice::~UsbBridgeDevice() {
    // The status is dropped because a destructor must not throw; lib_ is released only after this
    // body.
    if (handle_) lib_->api_.close(handle_);
}

void UsbBridgeDevice::spiMasterInit(SpiMode mode, uint32_t clockDivider, SpiCpha cpha, SpiCpol cpol,
                                    SpiSlaveSelect slaveSelect) {
    if (!handle_) throw UsbBridgeError("spi_master_init: device is closed");
    int st = lib_->api_.spiMasterInit(handle_, static_cast<uint32_t>(mode), clockDivider,
                                      static_cast<uint32_t>(cpha), static_cast<uint32_t>(cpol),
                                      static_cast<uint32_t>(slaveSelect));
    if (st != QRNBRIDGE_OK) throw UsbBridgeError(lib_->statusMessage("spi_master_init", st), st);
}

std::string UsbBridgeDevice::spiMasterSingleReadWrite(std::string_view tx, bool endTransaction) {
    if (!handle_) throw UsbBridgeError("spi_transfer: device is closed");
    // Sized like tx because the library may write up to that many bytes.
    std::string rx(tx.size(), '\0');
    std::size_t transferred = 0;
    int st = lib_->api_.spiTransfer(handle_, reinterpret_cast<const uint8_t*>(tx.data()),
                                    reinterpret_cast<uint8_t*>(rx.data()), tx.size(), &transferred,
                                    endTransaction ? 1 : 0);
    if (st != QRNBRIDGE_OK) throw UsbBridgeError(lib_->statusMessage("spi_transfer", st), st);
    // OK alone is not enough: 3 of 4 bytes throws with the I/O status, and the partial data is
    // discarded.
    if (transferred != tx.size())
        throw UsbBridgeError("spi_transfer: short transfer, " + std::to_string(transferred) +
                                 " of " + std::to_string(tx.size()) + " bytes",
                             QRNBRIDGE_ERR_IO);
    return rx;
}

void UsbBridgeDevice::close() {
    qrnbridge_handle h = handle_;
    // Cleared before the call, so even when close throws, neither a second close() nor the
    // destructor passes the dead handle on.
    handle_ = nullptr;
    if (!h) return;
    int st = lib_->api_.close(h);
    if (st != QRNBRIDGE_OK) throw UsbBridgeError(lib_->statusMessage("close", st), st);
}

}  // namespace qrn::comm
