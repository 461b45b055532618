/*
 * Reads one integer from a csv file named after the serial number and keeps it as the delta
 * frequency. parse() checks the serial number before it builds a path from it, then looks for the
 * file, then walks the rows to the first that holds a value. The value is stored after the integer
 * has parsed, so a failed call leaves the previous one.
 */
#include "tables/delta_freq.h"

#include <sys/stat.h>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/utils.h"
#include "tables/aakit_file.h"

namespace qrn::tables {

namespace fs = std::filesystem;

UDDeltaFreqTableManager::UDDeltaFreqTableManager(std::string sn)
    : sn_(std::move(sn)), dir_(utils::filesDir()) {}

RetType UDDeltaFreqTableManager::parse() {
    // Serial numbers come from unauthenticated discovery; one must not lead the path out of
    // the files directory.
    if (!isSafeFileToken(sn_)) {
        std::string msg = "Invalid serial number for a delta csv: " + py::strRepr(sn_);
        logger_.error(msg);
        return RetType::fail(RetCode::ERROR, msg);
    }
    fs::path path = dir_ / (sn_ + ".csv");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::string msg = "Delta csv not exist, skip it";
        logger_.warning(msg);
        return RetType::fail(RetCode::WARNING, msg);
    }
    logger_.info("Delta csv path: %s", {Value(path.string())});
    try {
        // With rows "# note", the serial number and "150", the first two are passed over and 150
        // is stored; later rows are not looked at. An empty first cell is not passed over and goes
        // to the integer parser.
        for (const auto& row : readCsvRows(readTextFile(path))) {
            if (row.empty()) continue;
            const std::string& first = row[0];
            if (first == sn_ || (!first.empty() && first[0] == '#')) continue;
            auto v = py::parseInt(first);
            // Caught below: the caller gets RetCode::ERROR with a general message, and this text
            // goes to the log.
            if (!v)
                raise(Error::Kind::ValueError,
                      "invalid literal for int() with base 10: " + py::strRepr(first));
            deltaFreq_ = *v;
            logger_.info("Update delta freq to %d", {Value(deltaFreq_)});
            return RetType();
        }
        std::string msg = "No delta freq info, skip it";
        logger_.warning(msg);
        return RetType::fail(RetCode::WARNING, msg);
    } catch (const std::exception&) {
        std::string msg = "Exception while delta csv parsing";
        logger_.exception(msg, {}, currentErrorText());
        return RetType::fail(RetCode::ERROR, msg);
    }
}

}  // namespace qrn::tables
