// The calibration file: CSV rows read into a calibration table.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"
#include "tables/calibration_table.h"

namespace qrn::tables {

// What the header check compares with, and the layout the OFFSET rows follow.
struct CaliParseContext {
    std::string sn;
    Value freq;  // number, GHz
    int64_t numBoard = 1;
    int64_t numIcPerBoard = 1;
    int64_t numChannelPerIc = 4;
    std::string versionLimit = "2.0.0";
    const Logger* logger = nullptr;  // "CaliTbl"
    std::string pathForLog;          // named by "%s parsing done"
    // Threads that read a big file's rows ahead; 0 picks a number by size.
    std::size_t threads = 0;
};

// Reads the rows of `text` into `table` (which should start empty). Returns OK, or the
// result of a failed header check, or ERROR_BF_CALI_PARSE "cali file is broken" /
// "parse exception"; logs as the manager does. Never throws for a bad file.
RetType parseCaliCsv(std::string_view text, CaliMap& table, const CaliParseContext& ctx);

// The header check on the header rows read so far.
RetType basicCheck(const CaliMap& table, const CaliParseContext& ctx);

// Versions compared as the library's version values: part by part as numbers, a part that
// is no number reading as 0, a shorter list sorting first ("10.0.0" is newer than "2.0.0",
// "2.0" older).
int compareVersions(std::string_view a, std::string_view b);

// Splits one line as the host's CSV reader does (double quotes, "" inside quotes), after
// deleting every blank. `line` is rewritten in place; fields point into it.
void splitCaliLine(std::string& line, std::vector<std::string_view>& fields);

// "KeyError: 'BOARD_2'": the trace text of a caught error for log lines.
std::string traceOf(const std::exception& e);

}  // namespace qrn::tables
