/*
 * Converts kits between CSV text and a record of typed values, and moves file content to and from
 * disk. For reading, readTextFile delivers checked UTF-8, and readKitText splits text with
 * readCsvRows and interprets each row by its first cell. For writing, writeKitText builds the rows
 * with csvRow, and writeFileAtomic puts content in place in one step. The disk functions raise
 * errors, while readKitText catches them and returns log lines with a refusal, so its caller
 * decides where they are logged.
 */
#include "tables/aakit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <random>

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/pycompat/int_text.h"
#include "tables/table_enums.h"

namespace qrn::tables {

namespace fs = std::filesystem;

// Runs a state machine over the characters, so quoted commas and line ends stay in their cell. The
// line a,"b""c" gives the cells a and b"c, and "x," gives x and an empty cell.
std::vector<std::vector<std::string>> readCsvRows(std::string_view text) {
    // Text mode turns CR LF and CR into LF before the csv module sees the lines.
    std::string t;
    t.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            t += '\n';
            // The LF of a CR LF pair is skipped, or it would count as a second line end. This
            // happens inside quotes too, so a quoted CR LF is read as LF.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            t += text[i];
        }
    }
    // StartRecord differs from StartField so that a blank line is told from an empty cell, and a
    // final line end opens no extra row.
    enum class St { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    St st = St::StartRecord;
    auto endField = [&] {
        row.push_back(std::move(field));
        // A moved-from string has no guaranteed content, so it is cleared before the next cell
        // collects its text.
        field.clear();
    };
    auto endRecord = [&] {
        rows.push_back(std::move(row));
        row.clear();
        st = St::StartRecord;
    };
    for (char c : t) {
        switch (st) {
            case St::StartRecord:
                if (c == '\n') {
                    // A blank line gives a row without cells, which readers must test for before
                    // they take the first cell.
                    rows.emplace_back();
                    break;
                }
                st = St::StartField;
                // The first character of a record is also the first of its first field, so the
                // same rules apply to it.
                [[fallthrough]];
            case St::StartField:
                // A quote opens a quoted cell only here, at the start; within an unquoted cell it
                // is plain text, so a"b stays as it is.
                if (c == '"') {
                    st = St::InQuoted;
                } else if (c == ',') {
                    endField();
                } else if (c == '\n') {
                    endField();
                    endRecord();
                } else {
                    field += c;
                    st = St::InField;
                }
                break;
            case St::InField:
                if (c == ',') {
                    endField();
                    st = St::StartField;
                } else if (c == '\n') {
                    endField();
                    endRecord();
                } else {
                    field += c;
                }
                break;
            case St::InQuoted:
                if (c == '"')
                    st = St::QuoteInQuoted;
                else
                    field += c;
                break;
            case St::QuoteInQuoted:
                // A quote inside a quoted cell is decided by the next character: a second quote
                // stands for one literal quote, and a comma or line end closes the cell.
                if (c == '"') {
                    field += '"';
                    st = St::InQuoted;
                } else if (c == ',') {
                    endField();
                    st = St::StartField;
                } else if (c == '\n') {
                    endField();
                    endRecord();
                } else {
                    // Text after a closing quote is added to the cell without quoting: "ab"c gives
                    // abc.
                    field += c;
                    st = St::InField;
                }
                break;
        }
    }
    // Text that ends without a line end still closes its last row (an open quote too).
    if (st != St::StartRecord) {
        endField();
        endRecord();
    }
    return rows;
}

std::string csvRow(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        const std::string& c = cells[i];
        // A row made of one empty cell is written as two quotes, since a bare line end would be
        // read back as a row without cells.
        bool quote =
            c.find_first_of(",\"\r\n") != std::string::npos || (c.empty() && cells.size() == 1);
        if (!quote) {
            out += c;
            continue;
        }
        out += '"';
        for (char ch : c) {
            // A quote within a quoted cell is doubled, which readCsvRows turns back into one.
            if (ch == '"') out += '"';
            out += ch;
        }
        out += '"';
    }
    out += "\r\n";
    return out;
}

// None becomes an empty cell, and a string passes unchanged, so its quoting is left to csvRow.
std::string cellText(const Value& v) {
    if (v.isNone()) return "";
    if (v.isStr()) return v.asStr();
    return py::str(v);
}

// Refuses separators, control characters and two dots in a row, even within a name such as a..b.
// An empty name passes, so callers have to test for that themselves.
bool isSafeFileToken(std::string_view name) {
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        // As a signed char, a byte from 0x80 up would be negative and count as below 0x20, which
        // would refuse non-ASCII names.
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

namespace {
[[noreturn]] void raiseOs(int err, const fs::path& path) {
    raise(Error::Kind::OSError, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                                    py::strRepr(path.string()));
}

// Position of the first byte that does not start a valid UTF-8 sequence, or npos.
std::size_t invalidUtf8At(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xe  ? 3
                        : (c >> 3) == 0x1e ? 4
                                           : 0;
        // A continuation byte in lead position, or a sequence cut off by the end of the text, is
        // reported at its first byte.
        if (n == 0 || i + n > s.size()) return i;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return i;
            cp = (cp << 6) | (d & 0x3f);
        }
        // The smallest code point for each length, indexed by byte count, rules out overlong
        // forms: C0 80 decodes to 0, below the 0x80 that two bytes need. Surrogates and values
        // past 0x10FFFF are refused as well.
        static const char32_t minOf[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minOf[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
        i += n;
    }
    return std::string_view::npos;
}
}  // namespace

namespace {
[[noreturn]] void refuseKind(const struct stat& st, const fs::path& path) {
    if (S_ISDIR(st.st_mode)) raiseOs(EISDIR, path);
    raise(Error::Kind::OSError, "not a regular file: " + py::strRepr(path.string()));
}
}  // namespace

std::string readRegularFile(const fs::path& path) {
    // A FIFO would block the open and the reads, a device might never end: only regular
    // files are opened, and the open does not wait, in case the path changed meanwhile.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) raiseOs(errno, path);
    if (!S_ISREG(st.st_mode)) refuseKind(st, path);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) raiseOs(errno, path);
    // Checks the descriptor itself, since the path may lead to something else than it did at the
    // first stat.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuseKind(st, path);
    }
    std::string out;
    // The size only saves reallocations; the loop reads until end of file, so a file that has
    // grown since is not cut at this length.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            raiseOs(err, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Validates the whole content before returning any of it; the ValueError gives the first bad byte
// and its offset counted in bytes.
std::string readTextFile(const fs::path& path) {
    std::string out = readRegularFile(path);
    std::size_t bad = invalidUtf8At(out);
    if (bad != std::string::npos) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(out[bad]));
        raise(Error::Kind::ValueError, std::string("'utf-8' codec can't decode byte ") + hex +
                                           " in position " + std::to_string(bad) +
                                           ": invalid utf-8");
    }
    return out;
}

// Writes a temporary file, flushes it and renames it over the target, so a reader opening the path
// finds the old content or the complete new one. Failures after the temporary file is created
// remove it and raise OSError.
void writeFileAtomic(const fs::path& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path dir = path.parent_path();
    // The temporary name never matches a table file pattern (it ends in ".tmp").
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The temporary file lies in the target's directory because rename cannot cross file
        // systems. Process id, counter and random number keep concurrent writers' names apart.
        tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(counter++) + "-" + std::to_string(rng() % 1000000) + ".tmp");
        // Mode 0666 before the umask, as a plain open() for writing would create it.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try; other errors would recur and are raised
        // at once.
        if (fd < 0 && errno != EEXIST) raiseOs(errno, path);
    }
    if (fd < 0) raiseOs(EEXIST, tmp);
    // The error number arrives by value, so close and unlink cannot change what is reported.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        raiseOs(err, path);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        // A write may take only part of the data, so the next one continues after the bytes
        // already accepted.
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the final name on a file whose data never
    // reached the disk.
    if (::fsync(fd) != 0) fail(errno);
    // A failed close does not go through the fail helper, which would close the descriptor again;
    // by then its number might belong to another file.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        raiseOs(err, path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        raiseOs(err, path);
    }
}

// Rethrows the exception being handled to find its type, so it must be called from within a catch
// block; without an active exception the bare throw ends the program.
std::string currentErrorText() {
    try {
        throw;
    } catch (const Error& e) {
        // Python shows the message of a KeyError as a quoted representation, so this kind is
        // formatted apart from the others.
        if (e.kind() == Error::Kind::KeyError)
            return std::string("KeyError: ") + py::strRepr(e.message());
        return std::string(Error::kindName(e.kind())) + ": " + e.message();
    } catch (const std::exception& e) {
        return messageOf(e);
    } catch (...) {
        return "unknown error";
    }
}

namespace {
// Decimal integer text of any size: an Int, or a BigInt past 64 bits.
Value toInt(const std::string& s) {
    if (auto v = py::parseIntValue(s)) return *v;
    raise(Error::Kind::ValueError, "invalid literal for int() with base 10: " + py::strRepr(s));
}

double toFloat(const std::string& s) {
    if (auto v = py::parseFloat(s)) return *v;
    raise(Error::Kind::ValueError, "could not convert string to float: " + py::strRepr(s));
}

// Turns a missing cell into an IndexError, which readKitText handles like a malformed number.
const std::string& at(const std::vector<std::string>& values, std::size_t i) {
    if (i >= values.size()) raise(Error::Kind::IndexError, "list index out of range");
    return values[i];
}

bool within(std::string_view key, std::string_view a, std::string_view b) {
    return a.find(key) != std::string_view::npos || b.find(key) != std::string_view::npos;
}
}  // namespace

// Rows with unknown keys are ignored. A refused row ends the loop, but the name test after it
// still runs and can add its own log line.
KitReadResult readKitText(std::string_view text, const std::string& pathText,
                          const std::vector<int64_t>* supportDevs, int64_t totalCh) {
    KitReadResult r;
    r.accepted = true;
    try {
        for (const auto& row : readCsvRows(text)) {
            if (row.empty()) continue;
            const std::string& key = row[0];
            std::vector<std::string> values(row.begin() + 1, row.end());
            if (key == "AAKIT_NAME") {
                r.name = at(values, 0);
            } else if (key == "DEV_TYPE") {
                Value t = toInt(at(values, 0));
                // A null list accepts any device type, while an empty list accepts none.
                bool supported = !supportDevs;
                if (supportDevs)
                    for (int64_t d : *supportDevs) supported = supported || Value(d) == t;
                if (!supported) {
                    r.log.push_back(
                        {LogLevel::Warning,
                         "Skip " + pathText + ", due to dev type(" + py::str(t) + ") not match",
                         ""});
                    r.accepted = false;
                    break;
                }
                r.record.set(Value(key), t);
            } else if (key == "TYPE") {
                Value t = toInt(at(values, 0));
                // The number may exceed 64 bits, so it is compared as a Value and not as a native
                // integer.
                if (py::compareInts(t, Value(1)) > 0) {
                    r.log.push_back({LogLevel::Error, "Unknown custom type: " + py::str(t), ""});
                    r.accepted = false;
                    break;
                }
                r.record.set(Value(key), t);
            } else if (key == "SPACING" || within(key, "STEERING_H", "STEERING_V")) {
                // Both numbers must be present and readable, or the exception refuses the kit;
                // further cells are ignored.
                double a = toFloat(at(values, 0));
                double b = toFloat(at(values, 1));
                r.record.set(Value(key), Value::list({a, b}));
            } else if (within(key, "OFFSET_TX", "OFFSET_RX")) {
                // The cells after the key are counted, empty ones included: with totalCh 4, a row
                // needs exactly four, and a trailing comma would make five.
                if (static_cast<int64_t>(values.size()) != totalCh) {
                    r.log.push_back({LogLevel::Error,
                                     key + ": number of channel:" + std::to_string(values.size()) +
                                         " not equal to " + std::to_string(totalCh),
                                     ""});
                    r.accepted = false;
                    break;
                }
                List l;
                l.reserve(values.size());
                for (const auto& v : values) l.emplace_back(toInt(v));
                r.record.set(Value(key), Value(std::move(l)));
            }
        }
        if (r.name.empty()) {
            r.log.push_back({LogLevel::Error, "Skip " + pathText + " due to unknown file", ""});
            r.accepted = false;
        } else if (r.accepted && !isSafeFileToken(r.name)) {
            // The name becomes a file name when the kit is saved, renamed or deleted.
            r.log.push_back(
                {LogLevel::Error,
                 "Skip " + pathText + " due to invalid AAKit name " + py::strRepr(r.name), ""});
            r.accepted = false;
        }
    } catch (const std::exception&) {
        r.log.push_back({LogLevel::Error, "exception", currentErrorText()});
        r.accepted = false;
    }
    // A refused kit hands back no partly filled record, though a name already read stays in the
    // result.
    if (!r.accepted) r.record = Dict();
    return r;
}

std::string writeKitText(const std::string& name, const Dict& record) {
    std::string out = csvRow({"AAKIT_NAME", name});
    for (AAKitField f :
         {AAKitField::DEV_TYPE, AAKitField::TYPE, AAKitField::SPACING, AAKitField::STEERING_H,
          AAKitField::STEERING_V, AAKitField::OFFSET_TX, AAKitField::OFFSET_RX}) {
        std::string key(fieldName(f));
        const Value* v = record.find(Value(key));
        // The record must hold all the listed fields; a missing one raises KeyError before any
        // text is returned.
        if (!v) raise(Error::Kind::KeyError, key);
        std::vector<std::string> cells{key};
        if (v->isList()) {
            for (const auto& e : v->asList()) cells.push_back(cellText(e));
        } else {
            cells.push_back(cellText(*v));
        }
        out += csvRow(cells);
    }
    return out;
}

// Puts the name in unchecked, so it must already have passed isSafeFileToken; K1 gives
// AAKIT_K1.csv.
std::string kitFileName(const std::string& name) {
    return "AAKIT_" + name + ".csv";
}

}  // namespace qrn::tables
