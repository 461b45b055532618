// Tables and frequency of the beamformer box: the calibration and kit managers,
// the kit selection and the operating frequency with its rollback.
#include <exception>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "db/table_db.h"
#include "devices/wavix/wavix_internal.h"
#include "tables/aakit_table.h"
#include "tables/calibration_manager.h"

namespace qrn::devices {

using namespace wavix_detail;

// ---- tables -------------------------------------------------------------------------------

RetType Wavix::loadCalibrationTable(bool forceLoad) {
    if (!caliMgt) caliMgt = makeCaliManager(freq);
    if (!forceLoad) return RetType();
    RetType r = numPolarization > 1 ? RetType() : caliMgt->parse(freq, nullptr, false);
    if (!r.isOk()) return r;
    tcConfig = caliMgt->getTC();
    logger_.debug("Update TC config: %s from cali table", {Value(py::str(tcConfig))});
    Value dr = caliMgt->getDR().data;
    for (const std::string& mode : rfModeNames()) {
        Value& modeEntry = item(uiConfig, Value(mode));
        if (numPolarization > 1) {
            for (const std::string& p : polNames())
                fillConfigData(item(item(modeEntry, Value(p)), Value("GAIN")),
                               at(dr, {Value(mode), Value(p), Value(1)}));
        } else {
            fillConfigData(item(modeEntry, Value("GAIN")), at(dr, {Value(mode), Value(1)}));
        }
    }
    return checkTCConfig();
}

RetType Wavix::loadAAKitTable(bool preLoad) {
    std::vector<int64_t> support;
    for (const auto& [k, v] : supportDevTypes.asDict()) support.push_back(v.asInt());
    aakitMgt = std::make_shared<tables::AAKitTableManager>(
        f_.devtype, numBoard * numIcPerBoard * numChannelPerIc, numPolarization, std::move(support),
        isWebMode());
    if (!preLoad) return RetType();
    return numPolarization > 1 ? constructDefaultAAKit() : aakitMgt->parse();
}

RetType Wavix::selectAAKit(const Value& kitName) {
    if (!aakitMgt) pytext::noneHasNo("_selectAAKit");
    Value previousSelection = aakitMgt->selectedName();
    Value previousName = aakitName;
    RetType r = aakitMgt->selectAAKit(kitName);
    if (!r.isOk()) return r;
    // Recorded whether or not a beam table exists yet, so the first one loads this kit.
    aakitName = kitName;
    // Without a frequency (its table was dropped) there is no beam table to move: the next
    // frequency loads this kit's.
    if (!beamMgt || freq.isNone()) return r;
    hostInvoke(beamMgt, "_updateAAKit", {kitName}, {});
    if (isWebMode()) return r;
    MethodResult loaded = hostInvoke(beamMgt, "_load", {freq, kitName}, {});
    const RetType* lr = std::get_if<RetType>(&loaded);
    if (lr && !lr->isOk()) {
        aakitMgt->setSelectedName(previousSelection);
        aakitName = previousName;
        hostInvoke(beamMgt, "_updateAAKit", {previousName}, {});
        return *lr;
    }
    return r;
}

std::shared_ptr<tables::CalibrationTableManager> Wavix::makeCaliManager(const Value& atFreq) {
    return std::make_shared<tables::CalibrationTableManager>(
        f_.sn, atFreq, [this] { return getRFLayout(); }, numPolarization > 1, isWebMode());
}

Value Wavix::caliManagerFreq() const {
    return freq.isNone() && caliMgt ? caliMgt->freq() : freq;
}

RetType Wavix::constructDefaultAAKit() {
    pytext::noAttribute(typeName(), "_constructDefaultAAKit");
}

Value Wavix::convertDictToList(const Value&) {
    pytext::noAttribute(typeName(), "_convertDictToList");
}

// ---- frequency ----------------------------------------------------------------------------

RetType Wavix::setOperatingFreq(const Value& newFreq) {
    const Value oldFreq = freq;
    // A manager needs a number: on a box without a frequency, the one its manager had.
    const Value oldCaliFreq = caliManagerFreq();
    const Value oldTc = tcConfig, oldUi = uiConfig;
    const bool hadTable = caliMgt && caliMgt->table() != nullptr;
    bool stored = false;
    bool beamTouched = false;
    // A failed change puts the previous frequency's tables, TC and gains back. When its
    // table cannot be read again, the device is left with no frequency and no table, so
    // the operations that need them refuse, instead of mixing two frequencies. A stop
    // while reading it again leaves the same, then goes on, unless one is on its way.
    auto rollback = [&](bool stopping) {
        freq = oldFreq;
        RetType again = RetType(RetCode::ERROR);
        std::exception_ptr stop;
        try {
            if (hadTable) again = loadCalibrationTable(true);
            if (again.isOk() && beamTouched) again = loadBeamPatternTable(true, false);
        } catch (const std::exception& e) {
            logger_.exception("exception", {}, messageOf(e));
            again = RetType(RetCode::ERROR);
        } catch (...) {
            stop = std::current_exception();
            again = RetType(RetCode::ERROR);
        }
        if (!again.isOk() && caliMgt) {
            caliMgt = makeCaliManager(oldCaliFreq);
            if (hadTable) freq = Value();
            if (hadTable)
                logger_.warning("[%s] calibration table dropped, set the operating frequency again",
                                {Value(f_.sn)});
        }
        tcConfig = oldTc;
        uiConfig = oldUi;
        if (stop && !stopping) {
            stored = false;  // undone: the handler it passes finds nothing left to do
            std::rethrow_exception(stop);
        }
    };
    try {
        RetType list = invokeRet("getFrequencyList");
        if (!list.isOk()) return list;
        bool listed = false;
        for (const Value& f : list.data.items())
            listed =
                listed || (f.isNumber() && newFreq.isNumber() && f.asFloat() == newFreq.asFloat());
        if (!listed) {
            std::string msg = "Freq: " + py::str(newFreq) +
                              " is invalid, available frequency range is " + py::str(list.data);
            logger_.error("%s", {Value(msg)});
            return RetType::fail(RetCode::ERROR_FREQ_RANGE, msg);
        }
        freq = newFreq;
        stored = true;
        RetType r = loadCalibrationTable(true);
        if (!r.isOk()) {
            rollback(false);
            return r;
        }
        if (loadBeamTable) {
            beamTouched = true;
            r = loadBeamPatternTable(true, false);
            if (!r.isOk()) {
                rollback(false);
                return r;
            }
        }
        logger_.info("[%s] Set Freq: %.6f %s", {Value(f_.sn), freq, Value(r.name)});
        return RetType();
    } catch (const db::TableDBError& e) {
        logger_.exception("Table exception", {}, messageOf(e));
        if (stored) rollback(false);
        return e.ret();
    } catch (const std::exception& e) {
        logger_.exception("exception", {}, messageOf(e));
        if (stored) rollback(false);
        return RetType::fail(RetCode::ERROR, "Exception");
    } catch (...) {
        // A stop from host code: no result and no line, but the change is undone all the same.
        if (stored) rollback(true);
        throw;
    }
}

}  // namespace qrn::devices
