// The beamformer box's own device state: what a restored driver holds, and a broken state
// leaving the driver as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/pycompat.h"
#include "devices/wavix/wavix.h"
#include "fixtures/bbox.h"
#include "sim/data/cali_gen.h"
#include "tables/aakit_table.h"
#include "tables/calibration_manager.h"

namespace qrn {
namespace {

namespace fs = std::filesystem;
using devices::DeviceFields;
using devices::Wavix;

Value dictOf(const char* key, Value v) {
    Dict d;
    d.set(Value(key), std::move(v));
    return Value(std::move(d));
}

class WavixState : public ::testing::Test {
  protected:
    // Writes the table files that loaded() reads, so it has to run before any driver is built.
    void SetUp() override {
        testing::writeBoxTables(work_.files, "BBOX-0002", 1, true, "28",
                                sim::CaliGenOptions::Size::Compact);
    }

    // A box with its tables read and a kit selected, as the start-up and the frequency
    // setting leave it (without a device: nothing here is sent).
    std::shared_ptr<Wavix> loaded() {
        auto w = std::make_shared<Wavix>("BBOX-0002", "127.0.0.1", 5, nullptr);
        w->chainIcMap = {1};
        w->supportDevTypes = Value(Dict());
        w->supportDevTypes.asDict().set(Value(5), Value(5));
        w->constructDefaultTC(testing::defaultTC());
        w->rfMode = Value(RFMode::RX);
        w->uiConfig = dictOf("TX", Value::list({Value(1.5), Value(true)}));
        // The order matters: the calibration table is loaded before 28 is parsed from it, and the
        // kit table before ARRAY4_28 is selected. These are EXPECT checks because ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(w->loadCalibrationTable(false).isOk());
        EXPECT_TRUE(w->caliMgt->parse(Value(28)).isOk());
        EXPECT_TRUE(w->loadAAKitTable(true).isOk());
        EXPECT_TRUE(w->selectAAKit(Value("ARRAY4_28")).isOk());
        return w;
    }

    testing::WorkRoot work_;
};

DeviceFields fieldsOf(const Wavix& w) {
    return w.fields();
}

TEST_F(WavixState, RestoredBoxHoldsTheSameStateAndTables) {
    auto w = loaded();
    const Value state = w->driverState();
    // Restoring takes two steps: the fields build a second driver, then restoreDriverState() fills
    // in the rest from the saved state.
    auto back = std::make_shared<Wavix>(fieldsOf(*w));
    back->restoreDriverState(state);
    // The whole state again, the calibration table included (as its JSON text).
    EXPECT_EQ(py::repr(back->driverState()), py::repr(state));
    // The managers must be separate objects with equal contents; a shared pointer to the first
    // driver's manager would pass the comparisons below but tie the two drivers together.
    EXPECT_NE(back->caliMgt, w->caliMgt);
    EXPECT_EQ(py::repr(back->caliMgt->getDR().data), py::repr(w->caliMgt->getDR().data));
    EXPECT_EQ(back->caliMgt->pathCali(), w->caliMgt->pathCali());
    EXPECT_EQ(py::repr(back->aakitMgt->getAAKitInfo().data),
              py::repr(w->aakitMgt->getAAKitInfo().data));
    EXPECT_EQ(back->fwVer().str(), w->fwVer().str());
}

TEST_F(WavixState, BrokenStateLeavesTheDriverAsItWas) {
    auto w = loaded();
    const Value state = w->driverState();
    // One entry to set in a good state, and the kind of error the restore must then raise.
    struct Case {
        const char* key;
        Value value;
        Error::Kind kind;
    };
    // A string for freq and a fraction in ic_order are type errors; a key the driver does not know
    // and a cali_mgt holding nothing but freq are value errors.
    for (const Case& c : std::vector<Case>{
             {"freq", Value("28"), Error::Kind::TypeError},
             {"ic_order", Value::list({Value(0.5)}), Error::Kind::TypeError},
             {"unknown", Value(1), Error::Kind::ValueError},
             {"cali_mgt", dictOf("freq", Value(28)), Error::Kind::ValueError},
         }) {
        Value broken = state;
        broken.asDict().set(Value(c.key), c.value);
        auto back = std::make_shared<Wavix>(fieldsOf(*w));
        // The good state goes in first, giving the broken restore something to damage. A new
        // driver for each case keeps one failure from affecting the next.
        back->restoreDriverState(state);
        try {
            back->restoreDriverState(broken);
            // Reached only when the broken state was accepted without a throw.
            ADD_FAILURE() << c.key;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.key;
        }
        // A restore is all or nothing: entries that were valid in the broken state must not have
        // been applied either.
        EXPECT_EQ(py::repr(back->driverState()), py::repr(state)) << c.key;
    }
    Value noTable = state;
    // The table is held as JSON text, so a lone "{" is an unfinished document. Here just the throw
    // is checked, on the loaded driver itself.
    noTable.asDict().find(Value("cali_mgt"))->asDict().set(Value("table"), Value("{"));
    EXPECT_THROW(w->restoreDriverState(noTable), Error);
}

}  // namespace
}  // namespace qrn
