// RISController: the surface controller, up to four surface modules (one per port 1..4)
// behind one TCP link; RISRdtool: the controller used as the RD tool, with the built-in
// module data and without network information or firmware update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/rettype.h"
#include "core/value.h"
#include "core/ver.h"
#include "devices/base/device.h"
#include "devices/base/py_texts.h"

namespace qrn::devices {

// Highest index of a module's pattern memory (indices start at 0).
constexpr int64_t kMaxMemoryPatternsIndex = 32767;

// A module-information reply read: strict JSON, else the form Python writes a dict in
// (texts between ' or ", True/False/None). Raises ValueError for neither.
Value parseModuleInfo(const std::string& reply);

class RISController : public Device {
  public:
    static constexpr int64_t kSize = 32;         // driver rows, and bits per driver row
    static constexpr double kRowBytes = 32 / 8;  // bytes per driver row

    // Sends nothing: setUp() makes the construction's exchanges once the object is whole
    // (a C++ constructor would not reach the variant's module information).
    RISController(std::string sn, std::string address, int64_t devtype, ObjectPtr connection);
    // Restoring: the saved fields; no exchange.
    explicit RISController(DeviceFields fields);

    std::string typeName() const override { return "RISController"; }
    const MethodTable& methodTable() const override;
    void initDevCmd() override;

    // Versions, module information and default patterns. Raises what the module
    // information raises; a failed version query ends it quietly.
    virtual void setUp();

    // ---- block framing and module information ----------------------------------------
    // `header` " #<digits of N><N>" + the words as little-endian u32 + the command ending.
    RetType sendCMDBytes(const std::string& header, const List& payload);
    // The built-in module record of `fMhz` (28000, 4700 or 3500), wrapped as {"1": record}
    // when asked; none (and an error line) for another frequency.
    Value createDefaultModuleInfo(const Value& fMhz, bool includeModId) const;
    virtual RetType getRISModuleInfo();
    // The records rewritten for the caller; the configuration replaced only when every
    // module derived (else the error is raised, or answered for a bad size).
    RetType updateFreqConfig(Dict& modInfo);
    Dict updateFeaturesConfig(Dict modInfo) const;
    Value getDefaultPattern(const Value& size) const;

    // ---- network ------------------------------------------------------------------------
    virtual RetType getNetInfo();
    // An IPMode member or its integer value.
    RetType setIPMode(const Value& ipMode);
    RetType setSubnetMsk(const std::string& mask);
    RetType setGateway(const std::string& gateway);

    // ---- ports --------------------------------------------------------------------------
    // Module numbers are ints of any size: one past 64 bits is an unknown module too.
    using ModuleNumber = pytext::AnyInt;
    RetType validateModuleNumber(const ModuleNumber& moduleNumber) const;
    RetType getPort();
    RetType selectPort(const ModuleNumber& moduleNumber);
    RetType setFindMe(bool isEnable, const ModuleNumber& moduleNumber);

    // ---- pattern forms -------------------------------------------------------------------
    // The user pattern widened to the driver (`phySize` rows of `phySize` elements);
    // `orip` itself when it has that size already.
    Value scalePattern(const Value& orip, const Value& driSize, int64_t phySize) const;
    // The module's user pattern read back from a hex pattern, or the failed module check.
    MethodResult hexPatternToIntMatrix(const ModuleNumber& moduleNumber,
                                       const std::string& hex) const;
    // The module numbers of nested lists, flat and sorted.
    Value traverseList(const Value& lst) const;

    // ---- setting and reading patterns -----------------------------------------------------
    // One user pattern (module 1) or a mapping module -> pattern, in its order.
    RetType setRISPattern(const Value& modulePattern);
    // A module number or nested lists of them.
    RetType getRISPattern(const Value& module);

    // ---- steering by angle ------------------------------------------------------------------
    // Directions {"angle": (theta, phi), "distance"}; the request {"central_freq_mhz",
    // "module", "module_rotate"}; `save` goes to the synthesis as it is.
    RetType setRISAngle(const Value& incident, const Value& reflection, const Value& moduleConfig,
                        const Value& save);

    // ---- pattern memory, pointer, fast parallel mode --------------------------------------
    // Indices are ints of any size, refused past kMaxMemoryPatternsIndex.
    using OptModule = std::optional<ModuleNumber>;
    RetType clearMemoryPatterns(const OptModule& moduleNumber);
    RetType setMemoryPatterns(const Value& patternDict, bool override,
                              const OptModule& moduleNumber);
    RetType getMemoryPatterns(const List& indexs, const OptModule& moduleNumber);
    RetType setMemoryPointer(const pytext::AnyInt& index, const OptModule& moduleNumber);
    RetType getMemoryPointer(const OptModule& moduleNumber);
    RetType applyMemoryPatternToAnt(const pytext::AnyInt& index, const OptModule& moduleNumber);
    RetType getLoadedId();
    RetType getFastParallelMode();
    RetType setFastParallelMode(bool toEnable);

    const Dict& freqConfig() const { return freqConfig_; }
    const Dict& pattern() const { return pattern_; }
    const Dict& freqRange() const { return freqRange_; }
    const std::optional<Ver>& hwVer() const { return hwVer_; }

    Value driverState() const override;
    void restoreDriverState(const Value& state) override;

  protected:
    // Every record of the map derived into a new configuration; the first bad size as a
    // refusal. Throws (KeyError, TypeError) for a record it cannot read.
    std::optional<RetType> derive(Dict& modInfo, Dict& config) const;
    // Validation and selection of a named module (none and 0: the selected one).
    RetType selectNamedModule(const OptModule& moduleNumber);
    // validateModuleNumber for a module's text (the key of the configuration).
    RetType validateModuleKey(const std::string& key) const;
    // The configuration of a module by its text; KeyError when it has none.
    const Value& moduleConfig(const std::string& key) const;
    // The module information the gates choose; a refusal when there is none.
    RetType chooseModuleInfo(Value& modInfo);

    Dict freqConfig_;
    Dict pattern_;
    Dict freqRange_;
    std::optional<Ver> hwVer_;
};

class RISRdtool : public RISController {
  public:
    using RISController::RISController;
    std::string typeName() const override { return "RISRdtool"; }
    void initDevCmd() override;
    void setUp() override;
    RetType getNetInfo() override;
    // The built-in 28 GHz module as module "1", without features; nothing is sent.
    RetType getRISModuleInfo() override;
};

// The operations by name of both classes (the variant's differ only virtually).
const MethodTable& risControllerMethodTable();

}  // namespace qrn::devices
