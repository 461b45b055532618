// Firmware update: the update object VKLDFU, the firewall probe, the command line's scan
// helpers, image pre-check and post-update check, the settings and seams.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>

#include "bindings.h"
#include "comm/comm_service.h"
#include "convert.h"
#include "core/errors.h"
#include "dfu/fetch.h"
#include "dfu/firewall.h"
#include "dfu/image.h"
#include "dfu/scan_target.h"
#include "dfu/settings.h"
#include "dfu/tftp_client.h"
#include "dfu/updater.h"
#include "ints.h"

namespace qrnpy {
namespace {

using namespace qrn::dfu;
using qrn::Error;

// Takes str and its subclasses only, with no conversion: bytes given for img_path raise "img_path
// must be str, not bytes". Arguments that may be any object go through textOfAny instead.
std::string textArg(py::handle h, const char* name) {
    if (!py::isinstance<py::str>(h))
        throw py::type_error(std::string(name) + " must be str, not " +
                             py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>());
    return h.cast<std::string>();
}

double secondsArg(py::handle h, const char* name) {
    // bool is a subclass of int in Python, so it has to be ruled out first; otherwise True would
    // pass as one second.
    if (PyBool_Check(h.ptr()) || !(PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())))
        throw py::type_error(std::string(name) + " must be a number of seconds");
    double v = floatOf(h);
    // NaN and the infinities are refused along with negative values; 0 is accepted.
    if (!std::isfinite(v) || v < 0)
        throw py::value_error(std::string(name) +
                              " must be a non-negative finite number of seconds");
    return v;
}

py::object verObject(const qrn::Ver& v) {
    return py::cast(v);
}

// The header as Python shows it: "ver" and "fw_ver" as VER once a check converted them.
py::object headerObject(const StoredImage& s) {
    py::object h = toPy(s.image.header);
    if (py::isinstance<py::dict>(h)) {
        // The converted versions replace the header's own values only in this Python copy; the
        // stored image keeps its header as parsed. Before a check has filled `ver` and `fwVer`,
        // the raw values show through.
        if (s.ver) h[py::str("ver")] = verObject(*s.ver);
        if (s.fwVer) h[py::str("fw_ver")] = verObject(*s.fwVer);
    }
    return h;
}

// Builds a new dict at each call, with the image bytes copied into it. Before any image is stored
// the dict is empty, and the "header" key is present only when the image has a header, so callers
// must test for it.
py::dict structObject(const std::shared_ptr<StoredImage>& s) {
    py::dict d;
    if (!s) return d;
    if (s->image.hasHeader) d["header"] = headerObject(*s);
    d["image_length"] = s->image.imageLength;
    d["image_hash"] = s->image.imageHash;
    d["image_data"] = py::bytes(s->image.imageData);
    return d;
}

// A missing key and a None value both mean no version. Anything else is parsed from its str()
// text, so a version object serves as well as a string if its text is a version.
std::optional<qrn::Ver> optionalVer(py::dict d, const char* key) {
    if (!d.contains(key)) return std::nullopt;
    py::object v = d[key];
    if (v.is_none()) return std::nullopt;
    return qrn::Ver(py::str(v).cast<std::string>());
}

// Uses Python's str(), so None comes out as the text "None". A caller that needs None to mean
// absent has to test for it first, as _dfu_post_check does.
std::string textOfAny(py::handle h) {
    return py::str(h).cast<std::string>();
}

// Console text goes to Python's sys.stdout, so redirections and captures see it.
void writeToPythonStdout(const std::string& text) {
    if (!Py_IsInitialized()) return;
    // The core may print from a thread without the GIL or late in the process. With std::nothrow,
    // text that arrives when the GIL can no longer be taken is dropped instead of raising in the
    // middle of an update.
    GilAcquire gil(std::nothrow);
    if (!gil.held()) return;
    try {
        py::object out = py::module_::import("sys").attr("stdout");
        // sys.stdout is None in a Python process that has no console, and the text is then
        // dropped.
        if (out.is_none()) return;
        callPy(out.attr("write"), logStrOf(text));
        callPy(out.attr("flush"));
    } catch (py::error_already_set& e) {
        // `gil` is declared outside the try block, so the GIL is still held here, as throwToCore
        // requires.
        throwToCore(e);
    }
}

// Starts from the default seams and replaces only those given, so None keeps the default one. Each
// replacement holds a reference to its callable for as long as any copy of the seam lives, and
// takes the GIL for itself through underGil, because the probe calls it with the GIL released.
FirewallSeams seamsFrom(py::object osName, py::object osRelease, py::object run) {
    FirewallSeams s = defaultFirewallSeams();
    if (!osName.is_none()) {
        auto f = heldRef(osName);
        s.osName = [f] { return underGil([&] { return callPy(*f).cast<std::string>(); }); };
    }
    if (!osRelease.is_none()) {
        auto f = heldRef(osRelease);
        s.osRelease = [f] {
            return underGil([&]() -> std::optional<std::string> {
                py::object r = callPy(*f);
                // None from the callable is passed on as no release text, which is distinct from
                // an empty string.
                if (r.is_none()) return std::nullopt;
                return r.cast<std::string>();
            });
        };
    }
    if (!run.is_none()) {
        auto f = heldRef(run);
        // The callable receives the argument list and the time limit. It returns None for a
        // command that did not start, or a tuple of exit status, output and an optional timed-out
        // flag: (0, "text") is a finished command, (1, "", True) one that ran out of time.
        s.run = [f](const std::vector<std::string>& argv, double limit) {
            return underGil([&] {
                py::object r = callPy(*f, argv, limit);
                CommandResult c;
                if (r.is_none()) return c;
                auto t = r.cast<py::tuple>();
                c.started = true;
                // The range is checked before the narrowing cast, so an exit status that does not
                // fit an int raises an error instead of turning into another number.
                c.exitStatus = static_cast<int>(intWithin(t[0], "exit status", INT_MIN, INT_MAX));
                c.output = t[1].cast<std::string>();
                c.timedOut = t.size() > 2 && py::bool_(t[2]);
                return c;
            });
        };
    }
    return s;
}

py::dict statusDict(const FirewallStatus& st) {
    py::dict d;
    for (const auto& [k, v] : st) d[py::str(k)] = py::bool_(v);
    return d;
}

// Checks and converts the whole of the device description before the Updater exists, so a bad one
// leaves no half-built object. sn, address, dev_type and in_dfu are required and raise KeyError
// when missing; hw_ver and loader_ver may be absent or None.
std::shared_ptr<Updater> makeUpdater(py::object info, py::object comm) {
    // The exact type is asked for: a dict subclass is refused too.
    if (!PyDict_CheckExact(info.ptr())) throw py::type_error("dfu_dev_info must be a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(info);
    DeviceInfo di;
    auto get = [&](const char* key) -> py::object {
        if (!d.contains(key)) throw py::key_error(key);
        return d[key];
    };
    di.sn = textOfAny(get("sn"));
    di.address = textOfAny(get("address"));
    py::object t = get("dev_type");
    if (!PyLong_Check(t.ptr())) throw py::type_error("dev_type must be an int");
    di.devType = int64Of(t, "dev_type");
    // Goes by Python truth, so any object is accepted here, unlike dev_type, which must be an int.
    di.inDfu = py::bool_(get("in_dfu"));
    di.hwVer = optionalVer(d, "hw_ver");
    di.loaderVer = optionalVer(d, "loader_ver");
    std::shared_ptr<qrn::comm::CommService> cs;
    if (!comm.is_none()) {
        if (!py::isinstance<qrn::comm::CommService>(comm))
            throw py::type_error("comm_serv must be a VKLCommService or None");
        // The updater shares ownership of the service with Python, so the service stays alive even
        // if the caller drops its own reference.
        cs = comm.cast<std::shared_ptr<qrn::comm::CommService>>();
    }
    return std::make_shared<Updater>(std::move(di), std::move(cs));
}

// Turns the version text of a successful result into a version object; failures and results with
// other data pass through unchanged. It creates Python objects, so callers run it only after their
// GilRelease scope has closed.
qrn::RetType withVerData(qrn::RetType r) {
    if (r.isOk() && r.data.isStr()) {
        py::object v = verObject(qrn::Ver(r.data.asStr()));
        r.data = fromPy(v, true);
    }
    return r;
}

}  // namespace

void bindDfu(py::module_& m, py::module_& /*sim*/) {
    // Installed before the bindings below exist, so console text from any of them already goes to
    // Python's sys.stdout.
    setConsoleWriter(writeToPythonStdout);

    py::class_<Updater, std::shared_ptr<Updater>> cls(m, "VKLDFU",
                                                      "One firmware update of one LAN device.");
    cls.def(py::init(&makeUpdater), py::arg("dfu_dev_info"), py::arg("comm_serv") = py::none())
        .def(
            "_parseDFUFile",
            [](Updater& u, py::object path) {
                std::string p = textArg(path, "img_path");
                // The pattern of the methods below: arguments are turned into C++ values first,
                // then the GIL is released for the slow core call. The release ends with the
                // lambda, and pybind11 converts the returned result after that, with the GIL held
                // again.
                GilRelease release;
                return u.parseDFUFile(p);
            },
            py::arg("img_path"))
        .def(
            "checkDFUHeader",
            [](Updater& u, py::object path) {
                std::string p = textArg(path, "image_path");
                GilRelease release;
                return u.checkDFUHeader(p);
            },
            py::arg("image_path"))
        .def(
            "_checkDFUHeaderFetched",
            [](Updater& u, py::object path, py::bytes body) {
                std::string p = textArg(path, "image_path");
                // Copied while the GIL is held, so the core reads plain C++ memory during the
                // check and touches no Python object.
                std::string b = body;
                GilRelease release;
                return u.checkDFUHeader(p, &b);
            },
            py::arg("image_path"), py::arg("body"),
            "checkDFUHeader for the URL image_path, whose body was downloaded already.")
        .def("getParsedHeader",
             [](Updater& u) -> py::object {
                 // Raises the same KeyError that looking up "header" in an empty _dfu_struct would
                 // give, both when nothing is stored and when the image has no header.
                 if (!u.stored() || !u.stored()->image.hasHeader) throw py::key_error("header");
                 return headerObject(*u.stored());
             })
        .def(
            "setToDFUMode",
            [](Updater& u, py::object cmds, py::object reboot) -> py::object {
                if (!PyList_Check(cmds.ptr())) throw py::type_error("cmd_list must be a list");
                std::vector<std::string> list;
                // Every item is checked before the first command can be sent, so a list with one
                // wrong entry leaves the device alone.
                for (py::handle h : cmds) list.push_back(textArg(h, "cmd_list items"));
                double t = secondsArg(reboot, "reboot_time");
                ModeResult r;
                {
                    GilRelease release;
                    r = u.setToDFUMode(list, t);
                }
                // Three outcomes reach Python: None when the core gives no result, a version
                // object, or a plain string. They are built here because the inner scope has just
                // taken the GIL back.
                if (!r) return py::none();
                if (auto* v = std::get_if<qrn::Ver>(&*r)) return verObject(*v);
                return strOf(std::get<std::string>(*r));
            },
            py::arg("cmd_list"), py::arg("reboot_time") = 8)
        .def(
            "transmit",
            [](Updater& u, py::object check, py::object timeout) {
                bool c = py::bool_(check);
                // Only the type is tested, unlike in secondsArg: a negative or infinite number
                // goes on to Updater::transmit as given.
                if (PyBool_Check(timeout.ptr()) ||
                    !(PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())))
                    throw py::type_error("timeout must be a number of seconds");
                double t = floatOf(timeout);
                GilRelease release;
                return u.transmit(c, t);
            },
            py::arg("check_firewall") = true, py::arg("timeout") = 14)
        .def(
            "waitAndVerify",
            [](Updater& u, py::object before, py::object wait) {
                std::string b = textOfAny(before);
                double w = secondsArg(wait, "wait_s");
                // Declared outside the inner scope so that it outlives the release; withVerData
                // needs the GIL.
                qrn::RetType r;
                {
                    GilRelease release;
                    r = u.waitAndVerify(b, w);
                }
                return withVerData(std::move(r));
            },
            py::arg("fw_ver_before") = py::none(), py::arg("wait_s") = 12)
        .def(
            "processDFUInDFUMode",
            [](Updater& u, py::object path, py::object before) {
                std::string p = textArg(path, "image_path");
                std::string b = textOfAny(before);
                qrn::RetType r;
                {
                    GilRelease release;
                    r = u.processDFUInDFUMode(p, b);
                }
                return withVerData(std::move(r));
            },
            py::arg("image_path"), py::arg("fw_ver_before") = py::none())
        .def_property_readonly("_image_data",
                               [](const Updater& u) -> py::object {
                                   if (!u.stored()) return py::none();
                                   // Each read copies the whole image into a new bytes object, so
                                   // code that uses it repeatedly should keep the result.
                                   return py::bytes(u.stored()->image.imageData);
                               })
        .def_property_readonly("_bin_path", &Updater::binPath)
        .def_property_readonly(
            "_dfu_struct", [](const Updater& u) { return readOnlyCopy(structObject(u.stored())); })
        .def_property_readonly("_checked", [](const Updater& u) { return bool(u.checked()); })
        .def_property_readonly("_expected_version",
                               [](const Updater& u) -> py::object {
                                   auto v = u.expectedVersion();
                                   return v ? verObject(*v) : py::none();
                               })
        .def_property_readonly("_VKLDFU__sn", [](const Updater& u) { return u.info().sn; })
        .def_property_readonly("_VKLDFU__address",
                               [](const Updater& u) { return u.info().address; })
        .def_property_readonly("_VKLDFU__devtype",
                               [](const Updater& u) { return u.info().devType; })
        .def_property_readonly("_VKLDFU__in_dfu", [](const Updater& u) { return u.info().inDfu; })
        .def_property_readonly("_VKLDFU__hw_ver",
                               [](const Updater& u) -> py::object {
                                   // Python spells a double-underscore attribute of class VKLDFU
                                   // as _VKLDFU__name; these properties offer the device data
                                   // under those spellings, read-only.
                                   return u.info().hwVer ? verObject(*u.info().hwVer) : py::none();
                               })
        .def_property_readonly("_VKLDFU__loader_ver",
                               [](const Updater& u) -> py::object {
                                   return u.info().loaderVer ? verObject(*u.info().loaderVer)
                                                             : py::none();
                               })
        .def_property_readonly("_VKLDFU__comm_serv", [](const Updater& u) -> py::object {
            if (!u.commService()) return py::none();
            return py::cast(u.commService());
        });

    m.def(
        "_dfu_getCurrentFirewall",
        [](py::object address) {
            (void)address;  // every call probes the local host
            // A copy of the seams is taken before the GIL is let go, so replacing them from
            // another thread does not disturb a probe that is already running.
            FirewallSeams s = firewallSeams();
            FirewallStatus st;
            {
                GilRelease release;
                st = getCurrentFirewall(s, qrn::Logger("DFU"));
            }
            return statusDict(st);
        },
        py::arg("address") = "127.0.0.1");
    m.def(
        "_dfu_set_firewall_seams",
        [](py::object osName, py::object osRelease, py::object run) {
            // With no callable given, the override is removed. Otherwise the new set is built from
            // the defaults, not from the previous override: a call that passes only `run` also
            // drops an os_name set earlier.
            if (osName.is_none() && osRelease.is_none() && run.is_none())
                setFirewallSeams(std::nullopt);
            else
                setFirewallSeams(seamsFrom(osName, osRelease, run));
        },
        py::arg("os_name") = py::none(), py::arg("os_release") = py::none(),
        py::arg("run") = py::none());
    m.def("_dfu_parse_os_release", &parseOsRelease);
    m.def("_dfu_set_sleeper", [](py::object fn) { setSleeper(pauseHookOf(fn)); });
    // Both seams are statics: they let go of the host's callables before exit.
    atTeardown([] {
        setSleeper({});
        setFirewallSeams(std::nullopt);
    });
    // The guard surrounds only the call itself: the number is converted before the GIL is
    // released, and other Python threads run during the pause.
    m.def(
        "_dfu_pause", [](double s) { pause(s); }, py::call_guard<GilRelease>());
    m.def("_dfu_set_tftp_port", [](IntArg port) {
        // Past int's range a port is refused as 0 is, with the setting's own answer.
        const auto p = int64IfFits(port.v);
        // A value such as 2**40 becomes 0 here, while 70000 fits an int and reaches setTftpPort
        // unchanged.
        setTftpPort(p && *p >= INT_MIN && *p <= INT_MAX ? static_cast<int>(*p) : 0);
    });
    m.def("_dfu_get_tftp_port", &tftpPort);
    m.def("_dfu_set_key_prefix", [](std::optional<std::string> p) { setKeyPrefixOverride(p); });
    // Reports only whether a prefix is present; the value itself is not handed to Python.
    m.def("_dfu_key_prefix_configured", [] { return keyPrefix().has_value(); });
    // Each call sets all four limits, so one left out returns to its default instead of keeping
    // its last value. The default for max_bytes is 64 << 20 = 67108864 bytes, that is 64 MiB.
    m.def(
        "_dfu_set_fetch_limits",
        [](double connectTimeout, double totalTimeout, IntArg maxBytes, IntArg maxRedirects) {
            setFetchLimits({connectTimeout, totalTimeout, int64Of(maxBytes.v, "max_bytes"),
                            static_cast<long>(int64Of(maxRedirects.v, "max_redirects"))});
        },
        py::arg("connect_timeout") = 10.0, py::arg("total_timeout") = 120.0,
        py::arg("max_bytes") = int64_t{64} << 20, py::arg("max_redirects") = 5L);
    m.def(
        "_dfu_precheck_image",
        [](py::object source) {
            std::string src = textArg(source, "image_path");
            std::string body;
            qrn::RetType r;
            {
                GilRelease release;
                r = precheckImage(src, body);
            }
            // The second element is the downloaded body, given only when the source is a URL and
            // the check passed; it can be handed to _checkDFUHeaderFetched. For a local path or a
            // failed check it is None.
            return py::make_tuple(
                r, isUrl(src) && r.isOk() ? py::object(py::bytes(body)) : py::object(py::none()));
        },
        py::arg("image_path"));
    m.def("_dfu_parse_scan", [](py::list records) {
        qrn::Value v = fromPy(records);
        qrn::List list = v.asList();
        auto entries = parseScanRecords(list, qrn::Logger("DFU"));
        // The caller's list is refilled in place with the records as the parser left them. It is
        // cleared only after parsing, so an error in the conversion or the parser leaves it as it
        // was. The dicts in it are new objects, so references to the old ones do not follow.
        records.attr("clear")();
        for (const auto& r : list) records.append(toPy(r));
        py::list out;
        for (const auto& e : entries)
            out.append(py::make_tuple(e.sn, e.address, e.devType, e.inDfu, e.conflicting));
        return out;
    });
    m.def("_dfu_choose_target",
          [](py::list entries, std::optional<std::string> sn,
             std::optional<std::string> ip) -> py::tuple {
              std::vector<ScanEntry> es;
              for (py::handle h : entries) {
                  auto t = h.cast<py::tuple>();
                  // Accepts the five-element tuples of _dfu_parse_scan, and four-element ones, for
                  // which the conflict flag is false.
                  es.push_back({t[0].cast<std::string>(), t[1].cast<std::string>(),
                                int64Of(t[2], "dev_type"), t[3].cast<bool>(),
                                t.size() > 4 && t[4].cast<bool>()});
              }
              TargetChoice c = chooseTarget(es, sn, ip);
              // The result is a pair: (None, error text) when no entry was chosen, or the target
              // and an empty text. The fifth element of the target is how it was chosen, not the
              // conflict flag, so it cannot be passed back in as a scan entry.
              if (!c.entry) return py::make_tuple(py::none(), c.error);
              return py::make_tuple(py::make_tuple(c.entry->sn, c.entry->address, c.entry->devType,
                                                   c.entry->inDfu, c.how),
                                    py::str(""));
          });
    m.def(
        "_dfu_post_check",
        [](std::string address, py::object ver, py::object wait, py::object expected) {
            std::optional<std::string> before;
            // None stays an absent version here instead of becoming the text "None".
            if (!ver.is_none()) before = textOfAny(ver);
            double w = secondsArg(wait, "wait_s");
            std::optional<qrn::Ver> exp;
            // The expected version is parsed before the wait begins, so text that Ver rejects is
            // reported at once.
            if (!expected.is_none()) exp = qrn::Ver(textOfAny(expected));
            GilRelease release;
            return postDFUCheck(address, before, w, exp);
        },
        py::arg("target_ip"), py::arg("ver"), py::arg("wait_s") = 10,
        py::arg("expected") = py::none());
    m.def(
        "_dfu_build_container",
        [](const std::string& header, py::bytes image, const std::string& key, IntArg pad) {
            // Checked for sign before the cast to an unsigned type, where -1 would turn into an
            // enormous padding length.
            const auto n = static_cast<std::size_t>(intWithin(pad.v, "pad", 0, INT64_MAX));
            return py::bytes(buildContainer(header, image.cast<std::string>(), key, n));
        },
        py::arg("header_json"), py::arg("image"), py::arg("key"), py::arg("pad") = 0);
    m.def(
        "_dfu_tftp_write",
        [](std::string host, IntArg port, std::string filename, py::list options, py::bytes data,
           double timeout, IntArg maxResends) {
            TftpWrite w;
            w.host = std::move(host);
            w.port = cInt(port, "port");
            w.filename = std::move(filename);
            // Options are (name, value) pairs of str and keep the order of the list.
            for (py::handle h : options) {
                auto t = h.cast<py::tuple>();
                w.options.emplace_back(t[0].cast<std::string>(), t[1].cast<std::string>());
            }
            w.timeout = timeout;
            w.maxResends = cInt(maxResends, "max_resends");
            std::string bytes = data;
            TftpStats st;
            try {
                // The release sits inside the try block, so the GIL is back before the handler
                // runs and the error can go on to Python.
                GilRelease release;
                st = tftpWrite(w, bytes);
            } catch (const TftpError& e) {
                // Python sees a ValueError whose text carries the code: code 2 gives
                // "TftpError(2): " followed by the message. Other exceptions pass through
                // unchanged.
                throw py::value_error(std::string("TftpError(") + std::to_string(e.code()) +
                                      "): " + qrn::messageOf(e));
            }
            py::dict d;
            d["blocks"] = st.blocks;
            d["resends"] = st.resends;
            d["block_size"] = st.blockSize;
            d["options_acknowledged"] = st.optionsAcknowledged;
            return d;
        },
        py::arg("host"), py::arg("port"), py::arg("filename"), py::arg("options"), py::arg("data"),
        py::arg("timeout") = 14.0, py::arg("max_resends") = 4);
}

}  // namespace qrnpy
