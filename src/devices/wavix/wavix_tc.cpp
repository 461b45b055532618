// Temperature compensation of the beamformer box: the default TC, its readback and
// its chain commands, and the temperature sensor readback.
#include <cctype>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "devices/wavix/wavix_internal.h"

namespace qrn::devices {

using namespace wavix_detail;

// ---- temperature compensation -----------------------------------------------------------------

void Wavix::constructDefaultTC(const Value& perIc) {
    // Adds one list per chain with `perIc` repeated for each of its ICs: a chainIcMap of {4, 2}
    // gives a list of four entries and a list of two. It appends, so tcConfigDefault must already
    // be a list, and a second call would add the chains again.
    for (int64_t n : chainIcMap)
        tcConfigDefault.asList().push_back(Value(List(static_cast<std::size_t>(n), perIc)));
}

RetType Wavix::queryTCEnable() {
    RetType r = callEntry("_queryTCEnable");
    if (!r.isOk())
        logger_.error("[%s] Query TC enable failed: %s", {Value(f_.sn), Value(r.msgText())});
    else
        logger_.info("[%s] Query TC enable: %d", {Value(f_.sn), r.data});
    return r;
}

// Refreshes tcConfig from the device, but only when TC is reported as enabled (1). Otherwise the
// stored configuration is returned without asking for it.
RetType Wavix::queryTCConfig() {
    RetType en = queryTCEnable();
    if (!en.isOk()) return en;
    if (en.data.isInt() && en.data.asInt() == 1) {
        RetType r = callEntry("_queryTCConfig");
        if (!r.isOk()) return r;
        // A reply that is no string counts as empty and so ends as "not supported" below.
        std::string text = r.data.isStr() ? r.data.asStr() : std::string();
        logger_.info("[%s] Query TC config: %s", {Value(f_.sn), Value(text)});
        if (text.empty()) {
            RetType fail =
                RetType::fail(RetCode::ERROR_METHOD_NOT_SUPPORT, "Device not support this command");
            logger_.error("%s", {fail.msg});
            return fail;
        }
        // Fields that are not integers come back without a value, which is what the check below
        // looks for.
        auto fields = intFields(text);
        // Two polarisations: eight values per IC, HORIZON then VERTICAL, each in TCField order.
        const std::size_t perIc = 4 * static_cast<std::size_t>(numPolarization > 1 ? 2 : 1);
        // The count follows the chain map: with {4, 4} a box needs 32 values for one polarisation
        // and 64 for two.
        std::size_t need = 0;
        for (int64_t n : chainIcMap) need += perIc * static_cast<std::size_t>(n);
        bool numbers = true;
        // Stops at `need`, so surplus fields at the end of a reply are neither checked nor used.
        for (std::size_t i = 0; i < need && i < fields.size(); ++i)
            numbers = numbers && fields[i].has_value();
        // Checked before anything is written: a short or broken reply changes nothing.
        if (!numbers || fields.size() < need) {
            RetType fail = RetType::fail(RetCode::ERROR_BF_TC,
                                         "[" + f_.sn + "] Invalid TC config reply: " + text);
            logger_.error("%s", {fail.msg});
            return fail;
        }
        // Runs through the reply once, across all chains. Dereferencing the fields is valid
        // because the first `need` of them were checked above.
        std::size_t next = 0;
        if (numPolarization > 1) {
            // Each IC holds one list per polarisation, as the editions' defaults do.
            List chains;
            for (int64_t n : chainIcMap) {
                List ics;
                for (int64_t w = 0; w < n; ++w) {
                    List pols;
                    for (int p = 0; p < 2; ++p) {
                        List steps;
                        for (int t = 0; t < 4; ++t) steps.push_back(Value(*fields[next++]));
                        pols.push_back(Value(std::move(steps)));
                    }
                    ics.push_back(Value(std::move(pols)));
                }
                chains.push_back(Value(std::move(ics)));
            }
            tcConfig = Value(std::move(chains));
            return RetType::ok(tcConfig);
        }
        // One polarisation is written into the existing tcConfig, which must already have an entry
        // for each chain, IC and step. Reply position w belongs to IC icOrder[w]: with an order of
        // {2, 0, 3, 1}, the first four values go to entry 2 and the next four to entry 0.
        for (std::size_t c = 0; c < chainIcMap.size(); ++c)
            for (int64_t w = 0; w < chainIcMap[c]; ++w)
                for (int t = 0; t < 4; ++t)
                    item(item(item(tcConfig, Value(static_cast<int64_t>(c))),
                              Value(icOrder.at(static_cast<std::size_t>(w)))),
                         Value(t)) = Value(*fields[next++]);
    }
    return RetType::ok(tcConfig);
}

// Sends the stored TC to each chain only when the device reports it as disabled (0); with any
// other answer nothing is sent. The first failing chain ends the loop, and the chains before it
// keep what they were sent.
RetType Wavix::checkTCConfig() {
    RetType en = queryTCEnable();
    if (!en.isOk()) return en;
    if (en.data.isInt() && en.data.asInt() == 0) {
        for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
            RetType r = setTCChainConfig(Value(static_cast<int64_t>(c)));
            if (!r.isOk()) return r;
        }
    }
    return RetType();
}

RetType Wavix::setTCChainConfig(const Value& chainIdx) {
    utils::setFuncName("SetTC");
    const std::string fn = utils::funcName();
    try {
        // With two polarisations nothing is sent and the call succeeds, so checkTCConfig()
        // succeeds there too.
        if (numPolarization > 1) return RetType();
        int64_t chain = chainIdx.asInt();
        // A negative index is refused, not counted from the end. The error is caught below and
        // returned as ERROR_BF_TC.
        if (chain < 0 || chain >= static_cast<int64_t>(chainIcMap.size()))
            raise(Error::Kind::IndexError, "list index out of range");
        int64_t k = chainIcMap[static_cast<std::size_t>(chain)];
        // The command carries the IC count, the chain and then four values per IC, in the same
        // icOrder mapping that queryTCConfig() reads. Chain 1 with two ICs and an order of {1, 0}
        // gives "TC_MODULE_CTRL_ 2,1", then the four values of IC 1, then those of IC 0.
        std::string cmd = "TC_MODULE_CTRL_ " + std::to_string(k) + "," + std::to_string(chain);
        for (int64_t p = 0; p < k; ++p)
            for (int t = 0; t < 4; ++t)
                cmd.append(",").append(py::str(
                    at(tcConfig,
                       {Value(chain), Value(icOrder.at(static_cast<std::size_t>(p))), Value(t)})));
        logger_.debug("%s(): TC config %s", {Value(fn), Value(cmd)});
        RetType r = sendCMD(Value(cmd), RspType::RSP_INT);
        // Like setRFMode(), this needs both an ok status and an integer 0 in the reply.
        if (!r.isOk() || !(r.data.isInt() && r.data.asInt() == 0)) {
            std::string code = enumStr(enumInfoOf(RetCode{}), static_cast<int64_t>(r.code));
            std::string msg = "[" + f_.sn + "] " + fn + "(): " + code + ":" +
                              (r.data.isInt() ? std::to_string(r.data.asInt()) : r.msgText());
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_BF_TC, msg);
        }
        logger_.debug("[%s] %s(): %d", {Value(f_.sn), Value(fn), r.data});
        return r;
    } catch (const std::exception& e) {
        std::string msg = fn + " exception";
        logger_.exception("%s", {Value(msg)}, messageOf(e));
        return RetType::fail(RetCode::ERROR_BF_TC, msg);
    }
}

// Asks chain by chain and returns one flat list with a single temperature value per IC. A failure
// on any chain discards what the earlier ones delivered.
RetType Wavix::getTemperatureADC() {
    List out;
    for (std::size_t c = 0; c < chainIcMap.size(); ++c) {
        RetType r = sendCMD(Value("MODULE_READBACK:M" + std::to_string(c)), RspType::RSP_STRING);
        if (!r.isOk()) return r;
        std::string text = r.data.isStr() ? r.data.asStr() : std::string();
        logger_.info("[%s] TC: %s", {Value(f_.sn), Value(text)});
        // Blanks at both ends go first, so that a line ending does not become part of the last
        // field.
        std::string trimmed = text;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
            trimmed.pop_back();
        std::size_t b = 0;
        while (b < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[b]))) ++b;
        trimmed = trimmed.substr(b);
        auto fields = intFields(trimmed);
        const int64_t k = chainIcMap[c];
        bool numbers = true;
        for (const auto& f : fields) numbers = numbers && f.has_value();
        // The count must match exactly, five fields per IC, so a chain of 4 needs 20; surplus
        // fields are refused here. When count and values are both wrong, the count is what gets
        // reported.
        if (fields.size() != static_cast<std::size_t>(5 * k) || !numbers) {
            RetType fail = RetType::fail(
                RetCode::ERROR_METHOD_NOT_SUPPORT,
                fields.size() != static_cast<std::size_t>(5 * k)
                    ? "Device not support this command due to invalid response count"
                    : "Device not support this command due to invalid response value");
            logger_.error("%s", {fail.msg});
            return fail;
        }
        for (int64_t ic = 0; ic < k; ++ic) {
            // Picks the IC's group of five in the reply: for g = 2 the temperature is field 10 and
            // the pdet values are fields 11 to 14. The results therefore follow icOrder, not the
            // order of the reply. The first k entries of icOrder must be below k, or at() throws
            // out of this method.
            std::size_t g = static_cast<std::size_t>(icOrder.at(static_cast<std::size_t>(ic)));
            logger_.debug("temp_sense: %d", {Value(*fields.at(5 * g))});
            out.push_back(Value(*fields.at(5 * g)));
            for (std::size_t i = 1; i <= 4; ++i)
                logger_.debug("pdet%d: %d",
                              {Value(static_cast<int64_t>(i)), Value(*fields.at(5 * g + i))});
        }
    }
    return RetType::ok(Value(std::move(out)));
}

}  // namespace qrn::devices
