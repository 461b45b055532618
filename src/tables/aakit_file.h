// The antenna-kit file: CSV rows in Python's excel dialect, the reader and the writer of
// one kit, and the atomic file writing shared by the table files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/value.h"

namespace qrn::tables {

// ---- CSV --------------------------------------------------------------------------------
// Rows of a text as Python's csv reader gives them for a file opened in text mode: any
// line end (LF, CR LF, CR), double-quote quoting, an empty line is a row without cells.
std::vector<std::vector<std::string>> readCsvRows(std::string_view text);
// One written row: cells quoted only when they hold a comma, a quote, CR or LF (a lone
// empty cell too), ending with CR LF.
std::string csvRow(const std::vector<std::string>& cells);
// Text of a value in a cell, as Python's csv writer gives it (none is empty).
std::string cellText(const Value& v);

// ---- Files ------------------------------------------------------------------------------
// A kit name or serial number that becomes part of a file name: no path separator, no
// "..", no NUL or other control character.
bool isSafeFileToken(std::string_view name);
// Whole content of a regular file; OSError for an unreadable file and for anything else
// (a FIFO, a device, a directory), which would block the reader or never end.
std::string readRegularFile(const std::filesystem::path& path);
// Whole regular file as text (readRegularFile); ValueError for text that is not UTF-8.
std::string readTextFile(const std::filesystem::path& path);
// Writes through a temporary file in the same directory and an atomic rename, so the
// target is either the old file or the whole new one. OSError on failure.
void writeFileAtomic(const std::filesystem::path& path, std::string_view content);
// Text of the error being handled, as a trace line ("ValueError: ...").
std::string currentErrorText();

// ---- Kit files --------------------------------------------------------------------------
struct KitLogLine {
    LogLevel level;
    std::string message;
    std::string trace;  // the error text of an "exception" line
};

struct KitReadResult {
    bool accepted = false;
    std::string name;
    Dict record;
    std::vector<KitLogLine> log;  // what the reader reports, in order
};

// Reads one kit file's text. `pathText` names the file in messages. Without
// `supportDevs` the device type is not checked (checking that a saved kit reads back).
KitReadResult readKitText(std::string_view text, const std::string& pathText,
                          const std::vector<int64_t>* supportDevs, int64_t totalCh);

// Kit file content for a name and record: the AAKIT_NAME row, then one row per field in
// field order. KeyError for a record without one of the seven fields.
std::string writeKitText(const std::string& name, const Dict& record);

// File name of a kit: "AAKIT_" + name + ".csv".
std::string kitFileName(const std::string& name);

}  // namespace qrn::tables
