/*
 * Builds the two configuration records from positional and keyword arguments and prints them in
 * constructor form. Both fromFields methods go through bindFields, which matches arguments to
 * field names and raises the TypeErrors that a Python constructor would. Values are stored as
 * given, with no check of type or range.
 */
#include "devices/duo/bfic_config.h"

#include <array>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn::devices {

namespace {

// Binds arguments to the named fields as a record's constructor does; fields past
// `required` have defaults.
template <std::size_t N>
std::array<std::optional<Value>, N> bindFields(const char* cls,
                                               const std::array<const char*, N>& names,
                                               std::size_t required, const Args& args,
                                               const Kwargs& kwargs) {
    // An empty slot means the argument was not given; an explicit None fills its slot and counts
    // as given.
    std::array<std::optional<Value>, N> out;
    const std::string fn = std::string(cls) + ".__init__()";
    // Both counts include the implied self: three arguments for the two fields of BFICConfig read
    // "takes 3 positional arguments but 4 were given".
    if (args.size() > N)
        raise(Error::Kind::TypeError, fn + " takes " + std::to_string(N + 1) +
                                          " positional arguments but " +
                                          std::to_string(args.size() + 1) + " were given");
    for (std::size_t i = 0; i < args.size(); ++i) out[i] = args[i];
    for (const auto& [k, v] : kwargs) {
        std::size_t i = 0;
        while (i < N && k != names[i]) ++i;
        if (i == N)
            raise(Error::Kind::TypeError, fn + " got an unexpected keyword argument '" + k + "'");
        // The slot was already filled, for instance by a positional argument for the same field.
        if (out[i])
            raise(Error::Kind::TypeError, fn + " got multiple values for argument '" + k + "'");
        out[i] = v;
    }
    // Collects all the missing names first, so that one message can list them together.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) missing.push_back(names[i]);
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Two names read "'a' and 'b'", three read "'a', 'b', and 'c'": the comma is used only
            // from three names up.
            if (i) list += missing.size() > 2 ? ", " : " ";
            if (i && i + 1 == missing.size()) list += "and ";
            list += "'" + missing[i] + "'";
        }
        raise(Error::Kind::TypeError, fn + " missing " + std::to_string(missing.size()) +
                                          " required positional argument" +
                                          (missing.size() > 1 ? "s" : "") + ": " + list);
    }
    return out;
}

}  // namespace

std::shared_ptr<BficIcConfig> BficIcConfig::fromFields(const Args& args, const Kwargs& kwargs) {
    auto f = bindFields<4>("BFICICConfig", {"enable", "com_gain_db", "ele_gain_db", "phase_deg"}, 4,
                           args, kwargs);
    auto c = std::make_shared<BficIcConfig>();
    // All four fields are required, so bindFields has raised before this point unless each slot
    // holds a value.
    c->enable = *f[0];
    c->comGainDb = *f[1];
    c->eleGainDb = *f[2];
    c->phaseDeg = *f[3];
    return c;
}

std::shared_ptr<BficConfig> BficConfig::fromFields(const Args& args, const Kwargs& kwargs) {
    auto f = bindFields<2>("BFICConfig", {"tx", "rx"}, 0, args, kwargs);
    auto c = std::make_shared<BficConfig>();
    // An omitted side keeps the empty dict set by its member initialiser.
    if (f[0]) c->tx = *f[0];
    if (f[1]) c->rx = *f[1];
    return c;
}

std::string BficIcConfig::repr() const {
    return "BFICICConfig(enable=" + py::repr(enable) + ", com_gain_db=" + py::repr(comGainDb) +
           ", ele_gain_db=" + py::repr(eleGainDb) + ", phase_deg=" + py::repr(phaseDeg) + ")";
}

std::string BficConfig::repr() const {
    return "BFICConfig(tx=" + py::repr(tx) + ", rx=" + py::repr(rx) + ")";
}

}  // namespace qrn::devices
