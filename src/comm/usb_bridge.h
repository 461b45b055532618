// Our own thin layer over the USB-to-SPI bridge library, which is loaded at run time.
//
// The library is a platform component that is not always installed; without it USB
// devices are unavailable and nothing else changes. We define the small C ABI we need
// (below, `qrnbridge_*`); a platform adapter or the simulator's stand-in implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"

// ---- The C ABI ---------------------------------------------------------------------------
extern "C" {

#define QRNBRIDGE_ABI_VERSION 1u

// Status codes of every call.
enum {
    QRNBRIDGE_OK = 0,
    QRNBRIDGE_ERR_INVALID_ARG = 1,
    QRNBRIDGE_ERR_NOT_FOUND = 2,       // no device with that serial number
    QRNBRIDGE_ERR_OPEN = 3,            // the device is there but cannot be opened
    QRNBRIDGE_ERR_INVALID_HANDLE = 4,  // closed or unknown handle
    QRNBRIDGE_ERR_NOT_CONFIGURED = 5,  // transfer before SPI set-up
    QRNBRIDGE_ERR_IO = 6,              // the transfer failed on the bus
    QRNBRIDGE_ERR_DEVICE_GONE = 7,     // unplugged while open
    QRNBRIDGE_ERR_INDEX = 8,           // device index past the list
};

// SPI master set-up values.
enum {
    QRNBRIDGE_SPI_MODE_SINGLE = 1,
    QRNBRIDGE_SPI_MODE_DUAL = 2,
    QRNBRIDGE_SPI_MODE_QUAD = 4,
};
enum { QRNBRIDGE_SPI_CPHA_LEADING = 0, QRNBRIDGE_SPI_CPHA_TRAILING = 1 };
enum { QRNBRIDGE_SPI_CPOL_IDLE_LOW = 0, QRNBRIDGE_SPI_CPOL_IDLE_HIGH = 1 };
// Slave selects are bits.
enum { QRNBRIDGE_SPI_SS0 = 1, QRNBRIDGE_SPI_SS1 = 2, QRNBRIDGE_SPI_SS2 = 4, QRNBRIDGE_SPI_SS3 = 8 };

#define QRNBRIDGE_TEXT_LEN 64

typedef struct qrnbridge_device_info {
    char serial[QRNBRIDGE_TEXT_LEN];       // NUL-terminated, as the device reports it
    char description[QRNBRIDGE_TEXT_LEN];  // NUL-terminated
    uint32_t location;                     // USB location id
    uint32_t flags;                        // bit 0: opened by someone
} qrnbridge_device_info;

typedef struct qrnbridge_dev* qrnbridge_handle;

typedef uint32_t (*qrnbridge_abi_version_fn)(void);
typedef const char* (*qrnbridge_status_text_fn)(int status);
// Takes a fresh snapshot of the attached bridges and gives their number.
typedef int (*qrnbridge_list_devices_fn)(uint32_t* count);
// One entry of the last snapshot.
typedef int (*qrnbridge_get_device_info_fn)(uint32_t index, qrnbridge_device_info* info);
typedef int (*qrnbridge_open_by_serial_fn)(const char* serial, qrnbridge_handle* handle);
// clock_divider: the system clock divided by this (2, 4, ... 512).
typedef int (*qrnbridge_spi_master_init_fn)(qrnbridge_handle handle, uint32_t mode,
                                            uint32_t clock_divider, uint32_t cpha, uint32_t cpol,
                                            uint32_t slave_select);
// Full duplex: sends `len` bytes of tx and stores the bytes clocked in meanwhile into rx;
// `transferred` tells how many went through. end_transaction: release slave select after.
typedef int (*qrnbridge_spi_transfer_fn)(qrnbridge_handle handle, const uint8_t* tx, uint8_t* rx,
                                         size_t len, size_t* transferred, int end_transaction);
// The handle is gone afterwards, also when the call reports a failure.
typedef int (*qrnbridge_close_fn)(qrnbridge_handle handle);

}  // extern "C"

// ---- The C++ layer -----------------------------------------------------------------------
namespace qrn::comm {

// Where the bridge library is loaded from. A given path wins; without one the environment
// variable QRNCORE_USB_BRIDGE_LIB is read at each load, and failing that the plain file
// name kUsbBridgeDefaultLibrary, which dlopen looks up on the system library path (where
// the platform's adapter library gets installed). Tests point it at the stand-in.
inline constexpr const char* kUsbBridgeLibraryEnv = "QRNCORE_USB_BRIDGE_LIB";
inline constexpr const char* kUsbBridgeDefaultLibrary = "libqrnbridge.so";

// std::nullopt (or an empty path) goes back to the default.
void setUsbBridgeLibraryPath(std::optional<std::string> path);
// The path the next load uses.
std::string usbBridgeLibraryPath();

// The library cannot be loaded at all (not installed): USB is unavailable.
class UsbBridgeUnavailable : public Failure {
  public:
    using Failure::Failure;
};

// A call into the library failed, or the library is not one we can use.
class UsbBridgeError : public Failure {
  public:
    UsbBridgeError(const std::string& what, int status = -1) : Failure(what), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

struct UsbBridgeDeviceInfo {
    std::string serial;       // raw bytes as reported
    std::string description;  // raw bytes as reported
    uint32_t location = 0;
    uint32_t flags = 0;
};

enum class SpiMode : uint32_t {
    Single = QRNBRIDGE_SPI_MODE_SINGLE,
    Dual = QRNBRIDGE_SPI_MODE_DUAL,
    Quad = QRNBRIDGE_SPI_MODE_QUAD
};
enum class SpiCpha : uint32_t {
    ClkLeading = QRNBRIDGE_SPI_CPHA_LEADING,
    ClkTrailing = QRNBRIDGE_SPI_CPHA_TRAILING
};
enum class SpiCpol : uint32_t {
    IdleLow = QRNBRIDGE_SPI_CPOL_IDLE_LOW,
    IdleHigh = QRNBRIDGE_SPI_CPOL_IDLE_HIGH
};
enum class SpiSlaveSelect : uint32_t {
    SS0 = QRNBRIDGE_SPI_SS0,
    SS1 = QRNBRIDGE_SPI_SS1,
    SS2 = QRNBRIDGE_SPI_SS2,
    SS3 = QRNBRIDGE_SPI_SS3
};

class UsbBridgeLibrary;

// One open bridge. Closing goes through the library's close call; the destructor closes
// quietly when nobody did.
class UsbBridgeDevice {
  public:
    ~UsbBridgeDevice();
    UsbBridgeDevice(const UsbBridgeDevice&) = delete;
    UsbBridgeDevice& operator=(const UsbBridgeDevice&) = delete;

    void spiMasterInit(SpiMode mode, uint32_t clockDivider, SpiCpha cpha, SpiCpol cpol,
                       SpiSlaveSelect slaveSelect);
    // One full-duplex transfer: the bytes received while `tx` went out, as many as were
    // sent. A short transfer is an error.
    std::string spiMasterSingleReadWrite(std::string_view tx, bool endTransaction);
    // Throws UsbBridgeError when the library reports a failure; the handle is gone anyway.
    void close();
    bool isOpen() const { return handle_ != nullptr; }

  private:
    friend class UsbBridgeLibrary;
    UsbBridgeDevice(std::shared_ptr<const UsbBridgeLibrary> lib, qrnbridge_handle h)
        : lib_(std::move(lib)), handle_(h) {}
    std::shared_ptr<const UsbBridgeLibrary> lib_;  // keeps the code loaded
    qrnbridge_handle handle_;
};

// The loaded library with its entry points resolved.
class UsbBridgeLibrary : public std::enable_shared_from_this<UsbBridgeLibrary> {
  public:
    // Loads from usbBridgeLibraryPath() / from `path`. Throws UsbBridgeUnavailable when
    // the library cannot be loaded, UsbBridgeError when it lacks an entry point or speaks
    // another ABI version.
    static std::shared_ptr<UsbBridgeLibrary> load();
    static std::shared_ptr<UsbBridgeLibrary> load(const std::string& path);
    ~UsbBridgeLibrary();
    UsbBridgeLibrary(const UsbBridgeLibrary&) = delete;
    UsbBridgeLibrary& operator=(const UsbBridgeLibrary&) = delete;

    const std::string& path() const { return path_; }
    // Text form for log lines.
    std::string describe() const;

    // Snapshot of the attached bridges; returns their number.
    uint32_t createDeviceInfoList();
    UsbBridgeDeviceInfo deviceInfoDetail(uint32_t index);
    std::unique_ptr<UsbBridgeDevice> openBySerial(const std::string& serial);

    // "<call> failed: <status text> (<status>)".
    std::string statusMessage(const char* call, int status) const;

  private:
    friend class UsbBridgeDevice;
    struct Api {
        qrnbridge_abi_version_fn abiVersion = nullptr;
        qrnbridge_status_text_fn statusText = nullptr;
        qrnbridge_list_devices_fn listDevices = nullptr;
        qrnbridge_get_device_info_fn deviceInfo = nullptr;
        qrnbridge_open_by_serial_fn openBySerial = nullptr;
        qrnbridge_spi_master_init_fn spiMasterInit = nullptr;
        qrnbridge_spi_transfer_fn spiTransfer = nullptr;
        qrnbridge_close_fn close = nullptr;
    };
    UsbBridgeLibrary(std::string path, void* dl) : path_(std::move(path)), dl_(dl) {}
    std::string path_;
    void* dl_;
    Api api_;
};

}  // namespace qrn::comm
