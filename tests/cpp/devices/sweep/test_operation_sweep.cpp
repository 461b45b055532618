// Every operation of every registered driver class, called by name on a started simulated
// device with a small table of argument sets: a valid set, zeros, negatives, large numbers
// and values of the wrong kind. An operation may answer with a failure or raise; it must
// never end the process. Each class is swept in a child process of its own, so a crash or a
// sanitizer report fails that class with the call it was in, and the other classes still run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/comport_conn.h"
#include "comm/tcp_conn.h"
#include "comm/usb_bridge.h"
#include "comm/usb_conn.h"
#include "core/log.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "devices/base/device.h"
#include "devices/duo/register.h"
#include "devices/duo/wavix_duo.h"
#include "devices/orbweave/editions.h"
#include "devices/orbweave/register.h"
#include "devices/powerdetector/power_detector.h"
#include "devices/powerdetector/register.h"
#include "devices/surface/register.h"
#include "devices/surface/ris_controller.h"
#include "devices/updown/lxm.h"
#include "devices/updown/mixcube.h"
#include "devices/updown/register.h"
#include "devices/wavix/editions.h"
#include "devices/wavix/register.h"
#include "fixtures/bbox.h"
#include "fixtures/files.h"
#include "fixtures/usb_standin.h"
#include "sim/devices/duo/dual_box.h"
#include "sim/devices/orbweave/tile.h"
#include "sim/devices/powerdetector/power_detector.h"
#include "sim/devices/surface/surface.h"
#include "sim/devices/updown/converter_box.h"

namespace qrn {
namespace {

using devices::Args;
using devices::Device;

constexpr const char* kSn = "SWEEP-0001";
// Bounds one class's child process; a stuck call ends it by SIGALRM, which fails the test.
constexpr unsigned kChildSeconds = 240;
// The folder the parent makes for the child: the trace of its calls, its working directory
// and its files.
constexpr const char* kDirEnv = "QRN_SWEEP_DIR";

// ---- argument sets ------------------------------------------------------------------------

// A value that suits a parameter of this type hint; defaults stand where there are some.
Value typical(const std::string& hint) {
    if (hint == "bool") return Value(false);
    if (hint == "float") return Value(1.0);
    if (hint == "str") return Value("1");
    if (hint.find("Sequence") != std::string::npos || hint.find("list") != std::string::npos)
        return Value::list({Value(1)});
    return Value(1);
}

struct ArgSet {
    const char* name;
    std::function<Value(const devices::Param&, const std::string& hint)> value;
};

const std::vector<ArgSet>& argSets() {
    auto all = [](Value v) { return [v](const devices::Param&, const std::string&) { return v; }; };
    static const std::vector<ArgSet> sets = {
        {"valid", [](const devices::Param& p,
                     const std::string& hint) { return p.def ? *p.def : typical(hint); }},
        {"zeros", all(Value(0))},
        {"negatives", all(Value(-1))},
        {"large ints", all(Value(std::numeric_limits<int64_t>::max()))},
        {"large floats", all(Value(1e300))},
        {"nan", all(Value(std::nan("")))},
        {"text", all(Value("x"))},
        {"none", all(Value())},
        {"lists", all(Value(List()))},
        {"dicts", all(Value(Dict()))},
    };
    return sets;
}

// ---- simulated devices ----------------------------------------------------------------------

// Formats every line, as a host with all levels on would, and keeps none.
class DropSink : public LogSink {
  public:
    bool enabled(const std::string&, int) override { return true; }
    void emit(const std::string&, int, const std::string&, const std::string&) override {}
};

// Waits that count seconds by sleeps end after a few polls: each sleep moves the clock on
// by much more than it asks.
devices::WaitHooks fastHooks() {
    auto now = std::make_shared<double>(0);
    devices::WaitHooks h;
    h.sleep = [now](double s) { *now += 1000 * s + 1; };
    h.now = [now] { return *now; };
    return h;
}

struct Rig {
    std::shared_ptr<void> peer;  // the simulated device, stopped when released
    std::shared_ptr<Device> device;
    // Calls that put the device where its operations do something (an RF mode), made
    // again before each call.
    std::vector<std::pair<std::string, Args>> prelude;
};

template <class Sim, class Config>
std::shared_ptr<Sim> startPeer(Config cfg) {
    auto sim = std::shared_ptr<Sim>(new Sim(std::move(cfg)), [](Sim* s) {
        s->stop();
        delete s;
    });
    sim->start();
    return sim;
}

std::shared_ptr<comm::TcpConn> tcpTo(const std::string& address) {
    auto conn = std::make_shared<comm::TcpConn>(address);
    conn->setConnTimeout(0.5);
    conn->setSleepHook([](double) {});
    EXPECT_TRUE(conn->initConnection()) << address;
    return conn;
}

void started(Device& d) {
    RetType r = d.instanceInit(false);
    EXPECT_TRUE(r.isOk()) << d.typeName() << " start-up: " << r.str();
}

template <class C>
Rig boxEdition(int64_t type, const std::string& cls) {
    auto box = startPeer<sim::BeamformerBox>(sim::bboxPreset(static_cast<int>(type), kSn));
    auto d = std::make_shared<C>(kSn, box->address(), type, tcpTo(box->address()));
    d->finishConstruction(cls);
    const int ics = static_cast<int>(d->numBoard * d->numIcPerBoard);
    testing::writeBoxTables(utils::filesDir(), kSn, ics, false, py::str(d->freq));
    sim::generateKitFiles(utils::filesDir(), type, ics * d->numChannelPerIc);
    started(*d);
    return {box, d, {{"setRFMode", {Value(0)}}}};
}

template <class C>
Rig tileEdition(int64_t type, const std::string&) {
    auto tile = startPeer<sim::OrbweaveTile>(sim::TileConfig{kSn, "1.0.0", static_cast<int>(type)});
    auto conn = tcpTo(tile->address());
    auto d = std::make_shared<C>(kSn, tile->address(), type, conn);
    d->finishConstruction();
    // The editions lengthen the time-out for real devices; the loopback tile answers at once.
    conn->setConnTimeout(0.5);
    if constexpr (std::is_same_v<C, devices::OrbweaveCellQnex>) d->waitHooks = fastHooks();
    started(*d);
    std::vector<std::pair<std::string, Args>> prelude = {{"setRFMode", {Value(0)}}};
    if constexpr (std::is_same_v<C, devices::OrbweaveCellQnex>)
        prelude.insert(prelude.begin(), {"setOperatingFreq", {Value(28)}});
    return {tile, d, prelude};
}

Rig dualBox(int64_t type, const std::string&) {
    auto box = startPeer<sim::DualBeamformerBox>(sim::DualBoxConfig{kSn});
    auto d = std::make_shared<devices::WavixDuo>(kSn, box->address(), type, tcpTo(box->address()));
    started(*d);
    return {box, d, {{"setRFMode", {Value(0)}}}};
}

Rig converterBox(int64_t type, const std::string&) {
    sim::ConverterBoxConfig cfg;
    cfg.sn = kSn;
    cfg.devtype = static_cast<int>(type);
    auto box = startPeer<sim::ConverterBox>(cfg);
    devices::Mixcube::defaultWaitHooks() = fastHooks();
    auto d = std::make_shared<devices::Mixcube>(kSn, box->address(), type, tcpTo(box->address()));
    d->construct();
    started(*d);
    return {box, d, {}};
}

Rig converterModule(int64_t type, const std::string&) {
    auto bridge = std::shared_ptr<testing::UsbStandin>(new testing::UsbStandin, [](auto* b) {
        comm::setUsbBridgeLibraryPath(std::nullopt);
        b->close();
        delete b;
    });
    EXPECT_TRUE(bridge->open());
    bridge->reset();
    EXPECT_EQ(bridge->add("A1B2", "LXM-0952", 4113), 0);
    EXPECT_EQ(bridge->loadModule("A1B2"), 0);
    comm::setUsbBridgeLibraryPath(QRN_USB_BRIDGE_STANDIN);
    auto conn = std::make_shared<comm::USBConn>("A1B2-0952");
    conn->setPauseHook([](double) {});
    EXPECT_TRUE(conn->initConnection());
    auto d = std::make_shared<devices::LXM>("A1B2-0952", "4113", type, conn);
    d->waitHooks = fastHooks();
    d->setUp();
    started(*d);
    return {bridge, d, {}};
}

Rig powerDetector(int64_t type, const std::string&) {
    sim::PowerDetectorConfig cfg;
    auto det = startPeer<sim::PowerDetector>(cfg);
    auto conn = std::make_shared<comm::ComPortConn>(det->path(), 0.5);
    EXPECT_TRUE(conn->initConnectionRebooting());
    auto d = std::make_shared<devices::PowerDetector>(cfg.sn, det->path(), type, conn);
    started(*d);
    return {det, d, {}};
}

template <class C>
Rig surface(int64_t type, const std::string&) {
    auto ctl = startPeer<sim::SurfaceController>(sim::SurfaceConfig{kSn});
    auto d = std::make_shared<C>(kSn, ctl->address(), type, tcpTo(ctl->address()));
    d->setUp();
    started(*d);
    return {ctl, d, {}};
}

// A simulated device for each driver class the registry names.
using Maker = Rig (*)(int64_t type, const std::string& cls);
const std::map<std::string, Maker>& makers() {
    static const std::map<std::string, Maker> m = {
        {"WavixOne28A", boxEdition<devices::WavixOne28A>},
        {"WavixLite28A", boxEdition<devices::WavixLite28A>},
        {"WavixLite26A", boxEdition<devices::WavixLite26A>},
        {"WavixLite39A", boxEdition<devices::WavixLite39A>},
        {"Tessel28A", boxEdition<devices::Tessel28A>},
        {"Tessel26A", boxEdition<devices::Tessel26A>},
        {"Tessel39A", boxEdition<devices::Tessel39A>},
        {"OrbweaveCellEvb", tileEdition<devices::OrbweaveCellEvb>},
        {"OrbweaveCellElite", tileEdition<devices::OrbweaveCellElite>},
        {"OrbweaveCellQnex", tileEdition<devices::OrbweaveCellQnex>},
        {"WavixDuo", dualBox},
        {"Mixcube", converterBox},
        {"LXM", converterModule},
        {"PD", powerDetector},
        {"RISController", surface<devices::RISController>},
        {"RISRdtool", surface<devices::RISRdtool>},
    };
    return m;
}

// ---- the sweep --------------------------------------------------------------------------

struct Registered {
    std::string cls;
    int64_t devType;  // the first device type served by the class
};

void PrintTo(const Registered& r, std::ostream* os) {
    *os << r.cls;
}

std::vector<Registered> registeredClasses() {
    devices::registerWavixFamily();
    devices::registerUpDownFamily();
    devices::registerPowerDetectorFamily();
    devices::registerSurfaceFamily();
    devices::registerOrbweaveFamily();
    devices::registerWavixDuoFamily();
    std::vector<Registered> out;
    for (const auto& [name, value] : enumInfoOf(DevType{})->members) {
        auto info = devices::devClassInfo(value);
        if (!info) continue;
        bool seen = false;
        for (const auto& r : out) seen = seen || r.cls == info->className;
        if (!seen) out.push_back({info->className, value});
    }
    return out;
}

// Runs in the child: every operation with every argument set, each call recorded first.
void sweep(const Registered& reg, std::ofstream& trace) {
    Rig rig = makers().at(reg.cls)(reg.devType, reg.cls);
    Device& d = *rig.device;
    for (const std::string& name : d.methodTable().names()) {
        const devices::Method& m = *d.methodTable().find(name);
        for (const ArgSet& set : argSets()) {
            for (const auto& [op, args] : rig.prelude) {
                try {
                    d.invoke(op, args);
                } catch (const std::exception&) {
                }
            }
            Args args;
            for (std::size_t i = 0; i < m.params.size(); ++i)
                args.push_back(set.value(m.params[i], m.paramHints[i]));
            trace << name << " with " << set.name << std::endl;
            try {
                d.invoke(name, args);
            } catch (const std::exception&) {
                // A refusal raised to the caller is an answer too.
            }
            if (m.params.empty()) break;  // one call is all a parameterless operation has
        }
    }
}

class OperationSweep : public ::testing::TestWithParam<Registered> {};

TEST_P(OperationSweep, NoCallEndsTheProcess) {
    const Registered& reg = GetParam();
    ASSERT_TRUE(makers().count(reg.cls)) << "no simulated device for class " << reg.cls;
    // The child runs this test again up to the statement below and finds the folder by the
    // variable the parent set; the parent removes it however the child ended.
    std::filesystem::path dir;
    if (const char* inherited = ::getenv(kDirEnv)) {
        dir = inherited;
    } else {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qrn-sweep-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ::setenv(kDirEnv, tmpl.c_str(), 1);
    }
    const std::filesystem::path tracePath = dir / "trace";
    // The child starts the binary afresh and runs only this test: none of the parent's
    // threads or state comes along.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(kChildSeconds);
            {
                std::filesystem::create_directories(dir / "files");
                std::filesystem::current_path(dir);
                utils::initRoot(dir, dir / "files", dir / "log");
                // Any table-database query stays on loopback and is refused at once.
                ::setenv("MONGO_DB_API_URL", "http://127.0.0.1:1/api/db", 1);
                testing::LogSinkScope logs(std::make_shared<DropSink>());
                std::ofstream trace(tracePath, std::ios::trunc);
                sweep(reg, trace);
            }
            std::fflush(nullptr);
            // A failed start-up of the simulated device fails the class too.
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "last call: " << reg.cls << "." << [&] {
               std::ifstream in(tracePath);
               std::string line, last;
               while (std::getline(in, line)) last = line;
               return last;
           }();
    GTEST_FLAG_SET(death_test_style, style);
    ::unsetenv(kDirEnv);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Registered, OperationSweep, ::testing::ValuesIn(registeredClasses()),
                         [](const ::testing::TestParamInfo<Registered>& info) {
                             return info.param.cls;
                         });

}  // namespace
}  // namespace qrn
