// UsbBridgeStandin of qrncore.sim: scripting of the stand-in USB bridge library.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>

#include "bindings.h"
#include "core/errors.h"
#include "qrnbridge_sim.h"

namespace qrnpy {

namespace {

// The bare file name: standinPath puts the extension's directory in front of it, or returns it
// alone when that directory cannot be found.
constexpr const char* kStandinFile = "libqrnsim_usbbridge.so";

// The stand-in is installed next to this extension.
std::string standinPath() {
    // dladdr maps an address to the shared object that contains it. Taking the address of this
    // very function finds the extension itself, wherever it is installed, without asking Python
    // for its path.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&standinPath), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        auto slash = self.rfind('/');
        // Keeps everything up to and including the last slash: /opt/pkg/ext.so gives
        // /opt/pkg/libqrnsim_usbbridge.so. The + 1 is what retains the slash.
        if (slash != std::string::npos) return self.substr(0, slash + 1) + kStandinFile;
    }
    // Without a slash in the name, dlopen looks the library up along the loader's search path and
    // not in a fixed directory.
    return kStandinFile;
}

// Lets a script give a device a serial or description that is not valid UTF-8: str arrives as
// UTF-8, bytes arrive unchanged. The name in what only serves the TypeError text.
std::string textOrBytes(py::handle h, const char* what) {
    if (PyUnicode_Check(h.ptr())) return h.cast<std::string>();
    if (PyBytes_Check(h.ptr()))
        return std::string(py::bytes(py::reinterpret_borrow<py::object>(h)));
    throw py::type_error(std::string(what) + " must be str or bytes");
}

class UsbBridgeStandin {
  public:
    explicit UsbBridgeStandin(std::string path) : path_(std::move(path)) {
        // The same path the connection loads gives the same library instance.
        dl_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        // dlerror returns the message of the last failure and clears it, so it is read once into a
        // variable. It may return null, hence the fallback text.
        if (!dl_) {
            const char* err = dlerror();
            throw qrn::Error(qrn::Error::Kind::OSError, "cannot load the USB bridge stand-in " +
                                                            path_ + ": " +
                                                            (err ? err : "unknown error"));
        }
        // Each entry point is resolved here, so a library that lacks one fails in the constructor
        // with its name, and the methods below can call their pointers without a null test.
        resolve("qrnbridge_sim_reset", reset_);
        resolve("qrnbridge_sim_add_device", add_);
        resolve("qrnbridge_sim_remove_device", remove_);
        resolve("qrnbridge_sim_load_preset", preset_);
        resolve("qrnbridge_sim_set_reply", reply_);
        resolve("qrnbridge_sim_inject", inject_);
        resolve("qrnbridge_sim_counters_get", counters_);
        resolve("qrnbridge_sim_transfer_count", transferCount_);
        resolve("qrnbridge_sim_transfer_get", transferGet_);
        resolve("qrnbridge_sim_clear_transfers", clear_);
        resolve("qrnbridge_sim_queue_reply", queue_);
        resolve("qrnbridge_sim_inject_code", injectCode_);
        resolve("qrnbridge_sim_load_module", loadModule_);
        resolve("qrnbridge_sim_module_status", moduleStatus_);
    }
    ~UsbBridgeStandin() {
        // Gives back one reference; the library stays mapped while another user, such as an open
        // connection, still holds it. The function pointers must not be used after this.
        if (dl_) dlclose(dl_);
    }
    // A copy would hold the same handle and close it a second time, so copying is ruled out.
    UsbBridgeStandin(const UsbBridgeStandin&) = delete;
    UsbBridgeStandin& operator=(const UsbBridgeStandin&) = delete;

    const std::string& path() const { return path_; }
    void reset() { reset_(); }
    void addDevice(py::handle serial, py::handle description, uint32_t location) {
        std::string s = textOrBytes(serial, "serial"), d = textOrBytes(description, "description");
        // The strings go over as C strings, so a NUL byte inside serial or description ends it
        // there. A nonzero result is reported as ValueError here, while most other methods go
        // through check and raise KeyError.
        if (add_(s.c_str(), d.c_str(), location) != 0)
            throw qrn::Error(qrn::Error::Kind::ValueError, "device exists already: " + s);
    }
    void removeDevice(const std::string& serial) { check(remove_(serial.c_str()), serial); }
    void loadPreset(const std::string& name) {
        if (preset_(name.c_str()) != 0)
            throw qrn::Error(qrn::Error::Kind::ValueError, "unknown device list: " + name);
    }
    void setReply(const std::string& serial, uint16_t code, const py::bytes& payload) {
        // The payload is copied into a std::string and passed with its length, so NUL bytes inside
        // it survive. The pointer is valid only for the duration of the call.
        std::string p = payload;
        check(reply_(serial.c_str(), code, reinterpret_cast<const uint8_t*>(p.data()), p.size()),
              serial);
    }
    void queueReply(const std::string& serial, uint16_t code, const py::bytes& payload) {
        // Same path as setReply with a different entry point: the answer is used once and comes
        // before the fixed one for that code.
        std::string p = payload;
        check(queue_(serial.c_str(), code, reinterpret_cast<const uint8_t*>(p.data()), p.size()),
              serial);
    }
    void loadModule(const std::string& serial) { check(loadModule_(serial.c_str()), serial); }
    void moduleStatus(const std::string& serial, int system, int ploLock, int refLock) {
        // One result code covers two causes, an unknown serial and a state outside the range, so
        // check with its plain KeyError would mislead; the message names both.
        if (moduleStatus_(serial.c_str(), system, ploLock, refLock) != 0)
            throw qrn::Error(qrn::Error::Kind::ValueError,
                             "unknown device or a state value outside -15..15: " + serial);
    }
    // Looks up the fault name first, then takes one of two routes: with a command code the fault
    // is tied to the exchanges of that code, without one it applies to the next count operations.
    void inject(py::object serial, const std::string& fault, int value, uint32_t count,
                std::optional<uint16_t> code) {
        static const std::pair<const char*, int> kFaults[] = {
            {"bad_write_ack", QRNBRIDGE_SIM_FAULT_BAD_WRITE_ACK},
            {"bad_read_ack", QRNBRIDGE_SIM_FAULT_BAD_READ_ACK},
            {"bad_echo", QRNBRIDGE_SIM_FAULT_BAD_ECHO},
            {"ret_code", QRNBRIDGE_SIM_FAULT_RET_CODE},
            {"short_transfer", QRNBRIDGE_SIM_FAULT_SHORT_TRANSFER},
            {"transfer_error", QRNBRIDGE_SIM_FAULT_TRANSFER_ERROR},
            {"open_error", QRNBRIDGE_SIM_FAULT_OPEN_ERROR},
            {"init_error", QRNBRIDGE_SIM_FAULT_INIT_ERROR},
            {"close_error", QRNBRIDGE_SIM_FAULT_CLOSE_ERROR},
            {"info_error", QRNBRIDGE_SIM_FAULT_INFO_ERROR},
            {"list_error", QRNBRIDGE_SIM_FAULT_LIST_ERROR},
        };
        // 0 stands for "no match", so the table works only while the fault constants are nonzero.
        // A new fault needs a row here before Python can name it.
        int kind = 0;
        for (const auto& [name, k] : kFaults)
            if (fault == name) kind = k;
        if (!kind) throw qrn::Error(qrn::Error::Kind::ValueError, "unknown fault: " + fault);
        // None is passed on as an empty string; a serial of another type than text fails in the
        // cast before the library is called.
        std::string s = serial.is_none() ? std::string() : serial.cast<std::string>();
        if (code) {
            if (injectCode_(s.c_str(), *code, kind, value, count) != 0)
                throw qrn::Error(qrn::Error::Kind::ValueError,
                                 "unknown device, or a fault no command code can aim: " + fault);
            // Returning here keeps a fault with a code from being injected a second time through
            // the general route.
            return;
        }
        check(inject_(s.c_str(), kind, value, count), s);
    }
    py::dict counters(const std::string& serial) {
        // Zeroed before the call, and check throws before a field is read, so an unknown serial
        // never yields a dict.
        qrnbridge_sim_counters c{};
        check(counters_(serial.c_str(), &c), serial);
        py::dict d;
        d["opens"] = c.opens;
        d["closes"] = c.closes;
        d["open_handles"] = c.open_handles;
        d["reboots"] = c.reboots;
        // The bus settings are reported only once the device has been configured; until then "spi"
        // is None, which a script can tell apart from settings that are all 0.
        if (c.spi_configured) {
            py::dict spi;
            spi["mode"] = c.spi_mode;
            spi["clock_divider"] = c.spi_clock_divider;
            spi["cpha"] = c.spi_cpha;
            spi["cpol"] = c.spi_cpol;
            spi["slave_select"] = c.spi_slave_select;
            d["spi"] = spi;
        } else {
            d["spi"] = py::none();
        }
        return d;
    }
    py::list transfers(const std::string& serial) {
        long n = transferCount_(serial.c_str());
        // A negative count means an unknown serial and is mapped to the failure code that check
        // expects. A count of 0 is valid and gives an empty list.
        check(n < 0 ? -1 : 0, serial);
        py::list out;
        for (long i = 0; i < n; ++i) {
            std::size_t txLen = 0, rxLen = 0;
            // First pass: null buffers of size 0 ask only for the two lengths.
            transferGet_(serial.c_str(), static_cast<std::size_t>(i), nullptr, 0, &txLen, nullptr,
                         0, &rxLen);
            std::string tx(txLen, '\0'), rx(rxLen, '\0');
            // Second pass: the strings now have the exact sizes, so a transfer of 4 sent and 2
            // received bytes is copied into buffers of 4 and 2. The lengths go in by value as
            // capacities and come back through the pointers.
            transferGet_(serial.c_str(), static_cast<std::size_t>(i),
                         reinterpret_cast<uint8_t*>(tx.data()), txLen, &txLen,
                         reinterpret_cast<uint8_t*>(rx.data()), rxLen, &rxLen);
            out.append(py::make_tuple(py::bytes(tx), py::bytes(rx)));
        }
        return out;
    }
    void clearTransfers(const std::string& serial) { check(clear_(serial.c_str()), serial); }

  private:
    // F is deduced from the member that receives the pointer, so the cast follows the declaration
    // in the header and no signature is written out twice.
    template <class F>
    void resolve(const char* name, F& slot) {
        void* sym = dlsym(dl_, name);
        if (!sym)
            throw qrn::Error(qrn::Error::Kind::OSError, path_ + " lacks the entry point " + name);
        slot = reinterpret_cast<F>(sym);
    }
    // Suits the entry points whose only failure is an unknown device: a nonzero code becomes a
    // KeyError that carries the serial, as a dict lookup would.
    static void check(int rc, const std::string& serial) {
        if (rc != 0) throw qrn::Error(qrn::Error::Kind::KeyError, serial);
    }

    std::string path_;
    void* dl_ = nullptr;
    // decltype does not evaluate its operand, so the header supplies the types while the extension
    // needs no link-time dependency on the library. A new entry point needs a member here and a
    // resolve line in the constructor.
    decltype(&qrnbridge_sim_reset) reset_ = nullptr;
    decltype(&qrnbridge_sim_add_device) add_ = nullptr;
    decltype(&qrnbridge_sim_remove_device) remove_ = nullptr;
    decltype(&qrnbridge_sim_load_preset) preset_ = nullptr;
    decltype(&qrnbridge_sim_set_reply) reply_ = nullptr;
    decltype(&qrnbridge_sim_inject) inject_ = nullptr;
    decltype(&qrnbridge_sim_counters_get) counters_ = nullptr;
    decltype(&qrnbridge_sim_transfer_count) transferCount_ = nullptr;
    decltype(&qrnbridge_sim_transfer_get) transferGet_ = nullptr;
    decltype(&qrnbridge_sim_clear_transfers) clear_ = nullptr;
    decltype(&qrnbridge_sim_queue_reply) queue_ = nullptr;
    decltype(&qrnbridge_sim_inject_code) injectCode_ = nullptr;
    decltype(&qrnbridge_sim_load_module) loadModule_ = nullptr;
    decltype(&qrnbridge_sim_module_status) moduleStatus_ = nullptr;
};

}  // namespace

void bindUsbStandin(py::module_&, py::module_& sim) {
    // The path is worked out when the module is initialised and published, so tests can hand the
    // same path to the code that opens the bridge. The constructor's default below is fixed at
    // that time too.
    sim.attr("USB_BRIDGE_STANDIN") = standinPath();
    py::class_<UsbBridgeStandin>(sim, "UsbBridgeStandin",
                                 "Scripting of the stand-in USB bridge library: simulated "
                                 "bridges with a converter module behind each.")
        .def(py::init<std::string>(), py::arg("path") = standinPath())
        .def_property_readonly("path", &UsbBridgeStandin::path)
        .def("reset", &UsbBridgeStandin::reset)
        .def("add_device", &UsbBridgeStandin::addDevice, py::arg("serial"),
             py::arg("description") = "LXM-0952", py::arg("location") = 0)
        .def("remove_device", &UsbBridgeStandin::removeDevice, py::arg("serial"))
        .def("load_preset", &UsbBridgeStandin::loadPreset, py::arg("name"))
        .def("set_reply", &UsbBridgeStandin::setReply, py::arg("serial"), py::arg("code"),
             py::arg("payload"))
        .def("queue_reply", &UsbBridgeStandin::queueReply, py::arg("serial"), py::arg("code"),
             py::arg("payload"), "One-shot answer for a command code, before its fixed one.")
        .def("load_module", &UsbBridgeStandin::loadModule, py::arg("serial"),
             "Fills the device with a converter module's answers.")
        .def("set_module_status", &UsbBridgeStandin::moduleStatus, py::arg("serial"),
             py::arg("system") = 0, py::arg("plo_lock") = 0, py::arg("ref_lock") = 0)
        .def("inject", &UsbBridgeStandin::inject, py::arg("serial"), py::arg("fault"),
             py::arg("value") = 0, py::arg("count") = 1, py::arg("code") = py::none(),
             "A fault on the next `count` operations; with `code`, only within the exchanges "
             "of that command code.")
        .def("counters", &UsbBridgeStandin::counters, py::arg("serial"))
        .def("transfers", &UsbBridgeStandin::transfers, py::arg("serial"))
        .def("clear_transfers", &UsbBridgeStandin::clearTransfers, py::arg("serial"));
}

}  // namespace qrnpy
