/*
 * Reads the text of a calibration CSV into a CaliMap and checks its header against the device it
 * is meant for. parseCaliCsv hands the text to a RowReader, whose loop splits one line at a time
 * and picks a handler by the first field. For big texts an AheadReader converts DATA rows on
 * worker threads, but the loop alone writes to the table, in file order, so the outcome does not
 * depend on thread timing. Row order matters: header rows come before range rows, and OFFSET or
 * range rows create the board and mode levels that TEMPADC, TC, COMSTEPDR and DATA rows look up.
 * Failures travel as exceptions up to parseCaliCsv, which turns them into a result.
 */
#include "tables/calibration_parser.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/errors.h"
#include "core/pycompat.h"
#include "core/ver.h"
#include "db/table_db.h"
#include "tables/calibration_modes.h"

namespace qrn::tables {

// The derived types are tried before the general case, because each of them is a std::exception
// too and would otherwise lose its own prefix.
std::string traceOf(const std::exception& e) {
    if (auto* qe = dynamic_cast<const Error*>(&e))
        return std::string(Error::kindName(qe->kind())) + ": " + qe->message();
    if (dynamic_cast<const db::TableDBError*>(&e))
        return std::string("VKLTableDBError: ") + messageOf(e);
    return std::string("Exception: ") + messageOf(e);
}

// Gives -1, 0 or 1; basicCheck refuses a table on a negative result, so a version equal to the
// limit passes.
int compareVersions(std::string_view a, std::string_view b) {
    Ver va(a), vb(b);
    return va < vb ? -1 : (va == vb ? 0 : 1);
}

// The fields are views into `line`, which is rewritten in place, so `line` must stay unchanged
// while they are in use. Blanks are dropped first, even inside quotes: `A, "x,""y"` gives the two
// fields A and x,"y. A trailing comma gives an empty last field, and a line of blanks gives none.
void splitCaliLine(std::string& line, std::vector<std::string_view>& fields) {
    fields.clear();
    char* buf = line.data();
    std::size_t n = 0;
    for (std::size_t r = 0; r < line.size(); ++r)
        if (buf[r] != ' ') buf[n++] = buf[r];
    if (n == 0) return;
    // Reading index `i` and writing index `w` share one buffer. Dropped quotes and commas make `w`
    // lag behind, so a write cannot destroy a byte that is still to be read.
    std::size_t i = 0, w = 0;
    while (true) {
        std::size_t fs = w;
        if (i < n && buf[i] == '"') {
            ++i;
            // A quote that is not closed lets the field run to the end of the line.
            while (i < n) {
                char c = buf[i];
                if (c == '"') {
                    if (i + 1 < n && buf[i + 1] == '"') {
                        buf[w++] = '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    // Text after the closing quote belongs to the field, quotes included.
                    while (i < n && buf[i] != ',') buf[w++] = buf[i++];
                    break;
                }
                buf[w++] = c;
                ++i;
            }
        } else {
            while (i < n && buf[i] != ',') buf[w++] = buf[i++];
        }
        fields.emplace_back(buf + fs, w - fs);
        if (i >= n) break;
        ++i;
    }
}

namespace {

using Kind = Error::Kind;

// Raised after the merge's own error line; the parse reports "parse exception".
struct MergeFailed : Error {
    MergeFailed() : Error(Kind::RuntimeError, "__updateDict exception") {}
};

bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        // Eight ASCII bytes are passed at once when none has its top bit set. memcpy is used
        // because p + i need not be aligned for a 64-bit read.
        if (i + 8 <= n) {
            uint64_t chunk;
            std::memcpy(&chunk, p + i, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 0xE2 >> 4 is 0xE, so 3. A stray continuation
        // byte gives 0 and is refused, as is a sequence that would run past the end.
        int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        // Keeps the payload bits of the lead byte; for length 3 the mask is 0xFF >> 4 = 0x0F.
        uint32_t cp = c & (0xFF >> (len + 1));
        for (int k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses code points written longer than needed, surrogates and values past the Unicode
        // range. C0 80 decodes to 0, which is below 0x80, and so fails.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Plain decimals ("-12.5", "0.12") with at most 15 digits: digits / 10^k is exact and
// rounded once, as the full reader would round it.
std::optional<double> simpleDecimal(std::string_view s) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && s[i] == '-') {
        neg = true;
        ++i;
    }
    // For "-12.5" the digits collect to m = 125 with frac = 1, and 125 / 10 is negated at the end.
    // Leading zeros count towards the 15 digits. A plus sign, an exponent or a second point gives
    // no value, which sends numberOf to its slower readers.
    uint64_t m = 0;
    int digits = 0, frac = -1;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            m = m * 10 + static_cast<uint64_t>(c - '0');
            if (++digits > 15) return std::nullopt;
            if (frac >= 0) ++frac;
        } else if (c == '.' && frac < 0) {
            frac = 0;
        } else {
            return std::nullopt;
        }
    }
    // Catches the empty text, "-" and ".", which pass the loop without a digit.
    if (digits == 0) return std::nullopt;
    double d = static_cast<double>(m);
    if (frac > 0) d /= kPow10[frac];
    return neg ? -d : d;
}

// Bytes that end a field or a line, or need the full reader.
constexpr auto kStop = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {',', '\n', '\r', ' ', '"'}) t[c] = true;
    return t;
}();

// Finds the bytes that kStop lists, in order. A mask covers 32 bytes at a time, so the
// short fields of a row cost a bit scan each instead of a loop over their bytes.
class StopScanner {
  public:
    StopScanner(const char* p, std::size_t n) : p_(p), n_(n) {}

    // The first stop byte at or after `i`, or n.
    std::size_t next(std::size_t i) {
        while (i < n_) {
            if (i < block_ || i >= block_ + 32) load(i);
            // Clears the bits of bytes before `i`: with a block at 64 and i = 70 the low six go.
            // The load above keeps the shift between 0 and 31, where it is defined.
            uint32_t b = bits_ & (~0u << (i - block_));
            if (b) return block_ + static_cast<std::size_t>(__builtin_ctz(b));
            i = block_ + 32;
        }
        return n_;
    }

  private:
    void load(std::size_t at) {
        block_ = at;
        bits_ = 0;
#ifdef __SSE2__
        // The wide load is used when 32 whole bytes remain; nearer the end the byte loop below
        // builds the same mask without reading past the text.
        if (at + 32 <= n_) {
            bits_ = mask16(p_ + at) | (mask16(p_ + at + 16) << 16);
            return;
        }
#endif
        std::size_t end = std::min(n_, at + 32);
        for (std::size_t k = at; k < end; ++k)
            if (kStop[static_cast<unsigned char>(p_[k])]) bits_ |= 1u << (k - at);
    }
#ifdef __SSE2__
    // Bit k of the result is set when byte k is a stop byte. The result is unsigned so that load()
    // can shift the second half up by 16.
    static uint32_t mask16(const char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('"')))));
        return static_cast<uint32_t>(_mm_movemask_epi8(hit));
    }
#endif
    const char* p_;
    std::size_t n_;
    // Lies above any real offset, so the first next() loads a block, and is low enough that block_
    // + 32 does not wrap.
    std::size_t block_ = SIZE_MAX / 2;
    uint32_t bits_ = 0;
};

// Tries the cheapest reader first. from_chars counts only if it used up the whole text, so "1.5x"
// is not taken as 1.5; what it refuses, such as "+1.5", goes to py::parseFloat before the error is
// raised.
double numberOf(std::string_view s) {
    if (auto fast = simpleDecimal(s)) return *fast;
    double d;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    if (res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty()) return d;
    if (auto v = py::parseFloat(s)) return *v;
    throw Error(Kind::ValueError, "could not convert string to float: " + py::strRepr(s));
}

// As with numberOf, a partial read is not accepted: "12.0" stops at the point and is passed on to
// py::parseInt.
int64_t integerOf(std::string_view s) {
    int64_t v;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty()) return v;
    if (auto p = py::parseInt(s)) return *p;
    throw Error(Kind::ValueError, "invalid literal for int() with base 10: " + py::strRepr(s));
}

// A DATA row read into its place and value: the part of a row that needs no table, so
// that it can be done ahead, on other threads, for big files.
struct DataRow {
    std::size_t start = 0, next = 0;  // the line's first byte; the next line's
    // These are views into the file text or into the splitter's line buffer, so a row may not
    // outlive whichever it was split from.
    std::string_view mode, board, chip, step;
    CaliQuad value{};
    std::string entry;  // channel "_" gain x 10 "_" phase; short enough to stay inline
};

// Touches nothing but its arguments, which lets several threads run it at once. A DATA row needs
// at least 21 fields, since the last value is field 20; a shorter one throws.
void readDataRow(const std::vector<std::string_view>& f, DataRow& row) {
    auto field = [&](std::size_t i) {
        if (i >= f.size()) throw Error(Kind::IndexError, "list index out of range");
        return f[i];
    };
    row.mode = field(1);
    row.board = field(3);
    row.chip = field(5);
    row.step = field(14);
    std::string_view ch = field(7);
    double gain = numberOf(field(10));
    int64_t phase = integerOf(field(12));
    row.value = CaliQuad{integerOf(field(16)), integerOf(field(17)), numberOf(field(19)),
                         numberOf(field(20))};
    // The key holds the gain in tenths, cut towards zero: channel 3, gain 12.5 and phase 90 give
    // "3_125_90", while a gain of -0.55 gives -5.
    double g10 = gain * 10.0;
    if (!std::isfinite(g10))
        throw Error(std::isnan(g10) ? Kind::ValueError : Kind::OverflowError,
                    "cannot convert float " + py::floatRepr(g10) + " to integer");
    // Casting a double outside the int64_t range is undefined, so the limit is set a little under
    // the largest value, about 9.22e18.
    if (std::fabs(g10) >= 9.2e18) throw Error(Kind::OverflowError, "gain out of range");
    // "_" gain x 10 "_" phase: a sign and at most 19 digits each.
    char buf[48];
    buf[0] = '_';
    char* out = std::to_chars(buf + 1, buf + 22, static_cast<int64_t>(std::trunc(g10))).ptr;
    *out = '_';
    out = std::to_chars(out + 1, out + 22, phase).ptr;
    row.entry.assign(ch);
    row.entry.append(buf, static_cast<std::size_t>(out - buf));
}

// Serves one pass over one text: the header flag, the end flag and the remembered DATA level carry
// over from row to row, so a second text needs a new reader.
class RowReader {
  public:
    RowReader(CaliMap& table, const CaliParseContext& ctx) : table_(table), ctx_(ctx) {}

    RetType run(std::string_view text);

  private:
    std::string_view field(std::size_t i) const {
        if (i >= f_.size()) throw Error(Kind::IndexError, "list index out of range");
        return f_[i];
    }
    double number(std::size_t i) const { return numberOf(field(i)); }
    int64_t integer(std::size_t i) const { return integerOf(field(i)); }

    // The host's merge: sets an absent (or none) entry; merging the empty level into an
    // existing entry changes nothing; anything else fails after its error line.
    void update(CaliMap& m, std::string_view key, CaliItem value) {
        bool created = false;
        CaliItem& slot = m.slot(key, &created);
        // A repeated key whose entry already has a value reaches the failure below: a second COMDR
        // row for the same board and mode ends the parse.
        if (created || slot.isNoneLeaf()) {
            slot = std::move(value);
            return;
        }
        // This is what lets level() be called again and again for a level that is already filled.
        if (value.isMap() && value.map->empty()) return;
        if (ctx_.logger) {
            std::string trace =
                "TypeError: cannot merge " + reprOf(value) + " into entry " + py::strRepr(key);
            ctx_.logger->exception("__updateDict exception with key:%s, value:%s",
                                   {Value(key), Value(reprOf(value))}, trace);
        }
        throw MergeFailed();
    }
    // Gets the level under `key`, creating it when absent. If a plain value stands there, update()
    // leaves it alone and the map test throws.
    CaliMap& level(CaliMap& m, std::string_view key) {
        update(m, key, CaliItem::level());
        CaliItem& it = *m.find(key);
        if (!it.isMap())
            throw Error(Kind::TypeError, "entry " + py::strRepr(key) + " is not a map");
        return *it.map;
    }
    // Goes through the const lookup so that a missing key cannot be added by accident. The cast
    // back is allowed because table_ itself is not const.
    CaliMap& existing(CaliMap& m, std::string_view key) {
        return const_cast<CaliMap&>(static_cast<const CaliMap&>(m).mapAt(key));
    }
    // The field's text is used as it stands: "1" gives BOARD_1, the form offsetRow builds from its
    // counter, but "01" would name another board.
    static std::string boardKey(std::string_view f) {
        std::string k = "BOARD_";
        k += f;
        return k;
    }

    void headerRow(std::string_view key);
    void drRow();
    void offsetRow(std::string_view key);
    void rangeRow(std::string_view key);
    void tempAdcRow();
    void tcRow();
    void comStepRow();
    void dataRow();
    void insertData(const DataRow& row);

    CaliMap& table_;
    const CaliParseContext& ctx_;
    std::vector<std::string_view> f_;
    bool parsedHeader_ = false;
    bool end_ = false;
    // Last common-step level a DATA row wrote to, by its path fields.
    std::string dataPath_[4];
    // Points into table_; null until the first DATA row has found its level.
    CaliMap* dataMap_ = nullptr;
};

// Values are stored as text and judged later by basicCheck. Once that check has passed, run() no
// longer sends rows here, and later header rows are ignored.
void RowReader::headerRow(std::string_view key) {
    std::string_view v = field(1);
    if (ctx_.logger && ctx_.logger->enabled(LogLevel::Debug))
        ctx_.logger->debug("%s", {Value(std::string(key) + ": " + std::string(v))});
    update(table_, key, CaliItem::of(Value(v)));
}

// The RX pair comes first in the row: DR,-10,20,-5,25 stores [-10, 20] under RX and [-5, 25] under
// TX.
void RowReader::drRow() {
    CaliMap& dr = level(table_, "DR");
    std::size_t i = 1;
    for (const char* mode : {"RX", "TX"}) {
        double lo = number(i), hi = number(i + 1);
        i += 2;
        if (ctx_.logger && ctx_.logger->enabled(LogLevel::Debug)) {
            ctx_.logger->debug("%s", {Value(std::string(mode) + "mode DR: {" +
                                            py::percentFormat("%f", {Value(lo)}) + "~" +
                                            py::percentFormat("%f", {Value(hi)}) + "}")});
        }
        update(dr, mode, CaliItem::of(Value::list({Value(lo), Value(hi)})));
    }
}

// The row is one flat list in which the channel runs fastest, then the IC, then the board. With 2
// ICs per board and 4 channels per IC, board 2, chip 1, channel 3 is field 1 + 8 + 2 = 11. Too few
// values throw; extra ones are not read.
void RowReader::offsetRow(std::string_view key) {
    std::string_view mode = key.substr(key.find('_') + 1);
    std::size_t next = 1;
    for (int64_t b = 1; b <= ctx_.numBoard; ++b) {
        CaliMap& board = level(table_, "BOARD_" + std::to_string(b));
        CaliMap& m = level(board, mode);
        for (int64_t j = 1; j <= ctx_.numIcPerBoard; ++j) {
            CaliMap& chip = level(m, "OFFSET_CHIP_" + std::to_string(j));
            for (int64_t k = 1; k <= ctx_.numChannelPerIc; ++k)
                update(chip, "CHANNEL_" + std::to_string(k), CaliItem::of(Value(integer(next++))));
        }
    }
}

void RowReader::rangeRow(std::string_view key) {
    std::string_view mode = field(1);
    std::string_view board = field(3);
    CaliMap& m = level(level(table_, boardKey(board)), mode);
    List values;
    // Empty fields are skipped, so commas padding the row add no values; a gap in the middle
    // closes up and later values move forward.
    for (std::size_t i = 5; i < f_.size(); ++i)
        if (!f_[i].empty()) values.emplace_back(number(i));
    update(m, key, CaliItem::of(Value(std::move(values))));
}

// One reading is stored under both modes, as text. Both mode levels must exist by now, since they
// are looked up and not created.
void RowReader::tempAdcRow() {
    CaliMap& board = existing(table_, boardKey(field(2)));
    std::string_view v = field(4);
    update(existing(board, "TX"), "TEMPADC", CaliItem::of(Value(v)));
    update(existing(board, "RX"), "TEMPADC", CaliItem::of(Value(v)));
}

// Fields 4 and 5 are the TX pair and 6 and 7 the RX pair, kept as text without a number check.
void RowReader::tcRow() {
    CaliMap& board = existing(table_, boardKey(field(2)));
    Value tx = Value::list({Value(field(4)), Value(field(5))});
    update(existing(board, "TX"), "TC", CaliItem::of(tx));
    Value rx = Value::list({Value(field(6)), Value(field(7))});
    update(existing(board, "RX"), "TC", CaliItem::of(rx));
}

void RowReader::comStepRow() {
    std::string_view mode = field(1);
    CaliMap& m = existing(existing(table_, boardKey(field(3))), mode);
    std::string step = "COM_";
    step += field(6);
    // The pair keeps the file's order and stays text. The order matters to the manager, whose step
    // views take item 1 as the low end and item 0 as the high end.
    Value pair = Value::list({Value(field(8)), Value(field(10))});
    update(level(m, "COMSTEPDR"), step, CaliItem::of(pair));
}

// The route for DATA rows that were not read ahead; both routes end in insertData, so they store
// alike.
void RowReader::dataRow() {
    DataRow row;
    readDataRow(f_, row);
    insertData(row);
}

void RowReader::insertData(const DataRow& row) {
    // Rows of one common step come together: reuse its level while the path holds.
    const std::string_view parts[4] = {row.mode, row.board, row.chip, row.step};
    bool same = dataMap_ != nullptr;
    for (int i = 0; same && i < 4; ++i) same = parts[i] == dataPath_[i];
    if (!same) {
        // Has to be taken before dataMap_ moves on to the new step.
        std::size_t lastSize = dataMap_ ? dataMap_->size() : 0;
        CaliMap& m = existing(existing(table_, boardKey(row.board)), row.mode);
        CaliMap& chipMap = level(m, "DATA_CHIP_" + std::string(row.chip));
        dataMap_ = &level(chipMap, "COM_" + std::string(row.step));
        // Steps are alike in size: size a new one like the last.
        if (dataMap_->empty() && lastSize > 0) dataMap_->reserve(lastSize);
        // Copied into strings because the row's views may point into a line buffer that the next
        // line overwrites.
        for (int i = 0; i < 4; ++i) dataPath_[i].assign(parts[i]);
    }
    // Goes straight to the map and not through update(), so the refusal of repeated keys does not
    // apply to DATA entries.
    dataMap_->set(row.entry, CaliItem::of(row.value));
}

// Splits the line at `pos` into `f` (the full reader for lines with blanks or quotes,
// using `line` as its buffer). Returns the start of the next line; `f` is empty for a
// line without fields.
std::size_t splitLine(std::string_view text, std::size_t pos, StopScanner& stops,
                      std::vector<std::string_view>& f, std::string& line) {
    const char* base = text.data();
    const std::size_t n = text.size();
    f.clear();
    std::size_t fieldStart = pos, i = pos;
    bool special = false;
    // Commas inside quotes are split here too, which does no harm: a quote marks the line as
    // special, and its fields are then rebuilt from the raw text.
    for (; (i = stops.next(i)) < n; ++i) {
        unsigned char c = static_cast<unsigned char>(base[i]);
        if (c == ',') {
            f.emplace_back(base + fieldStart, i - fieldStart);
            fieldStart = i + 1;
        } else if (c == '\n' || c == '\r') {
            break;
        } else {
            special = true;
        }
    }
    std::string_view raw(base + pos, i - pos);
    f.emplace_back(base + fieldStart, i - fieldStart);
    std::size_t next = i;
    // A CR LF pair counts as one line end, a lone CR or LF as one as well. "DATA,TX\r\n" at 0
    // stops at i = 7 and gives 9.
    if (next < n) next += (text[next] == '\r' && next + 1 < n && text[next + 1] == '\n') ? 2 : 1;
    // An empty line has just received one empty field; clearing it tells the caller to skip the
    // line.
    if (raw.empty()) {
        f.clear();
    } else if (special) {
        // `line` is written in this case alone, and readDataAhead relies on that to tell where the
        // views point.
        line.assign(raw);
        splitCaliLine(line, f);
    }
    return next;
}

// Reads the DATA rows of the lines in [from, to) ahead. A row that does not read is left
// out: the ordered pass reads it again and reports it where it stands.
std::vector<DataRow> readDataAhead(std::string_view text, std::size_t from, std::size_t to) {
    std::vector<DataRow> rows;
    try {
        rows.reserve((to - from) / 64);
        StopScanner stops(text.data(), text.size());
        std::vector<std::string_view> f;
        std::string line;
        for (std::size_t pos = from; pos < to;) {
            std::size_t next = splitLine(text, pos, stops, f, line);
            // A non-empty `line` means the fields lie in that buffer, which the next line reuses,
            // while the rows kept here live on. Such rows are left to the ordered pass.
            if (!f.empty() && f[0] == "DATA" && line.empty()) {
                DataRow row;
                try {
                    readDataRow(f, row);
                    row.start = pos;
                    row.next = next;
                    rows.push_back(std::move(row));
                } catch (const std::exception&) {
                    // left to the ordered pass
                }
            }
            line.clear();
            pos = next;
        }
    } catch (const std::exception&) {
        rows.clear();  // out of memory: the ordered pass reads everything
    }
    return rows;
}

// The start of the first line at or after `at`.
std::size_t lineStartFrom(std::string_view text, std::size_t at) {
    // A cut in the middle of a line moves to the line after it. One between CR and LF finds the LF
    // and still gives the right start; with no line end left the result is the text's end.
    std::size_t p = text.find_first_of("\r\n", at);
    if (p == std::string_view::npos) return text.size();
    return p + ((text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ? 2 : 1);
}

// Reads the DATA rows of a big text ahead: the text is cut into parts at line starts,
// and worker threads take the parts in order. The waits are bounded by the work: the
// workers do no I/O and always finish a part they took.
class AheadReader {
  public:
    AheadReader(std::string_view text, std::size_t threads) : text_(text) {
        const std::size_t n = text.size(), parts = threads * 4;
        bounds_.push_back(0);
        // With 3 threads there are 12 parts, so a worker that finishes early can take another. A
        // line long enough to span several cuts gives equal bounds and empty parts.
        for (std::size_t k = 1; k < parts; ++k)
            bounds_.push_back(std::max(bounds_.back(), lineStartFrom(text, n * k / parts)));
        bounds_.push_back(n);
        // Sized before the first thread starts: workers index these vectors, which must not be
        // resized under them.
        rows_.resize(parts);
        done_.assign(parts, 0);
        try {
            for (std::size_t k = 0; k < threads; ++k) workers_.emplace_back([this] { work(); });
        } catch (const std::exception&) {
            // Fewer threads than asked; with none the ordered pass reads everything.
        }
    }
    // The workers use this object and the text, so both must outlive them. A worker completes the
    // part in hand, then sees stop_ and leaves.
    ~AheadReader() {
        stop_ = true;
        for (auto& w : workers_) w.join();
    }
    AheadReader(const AheadReader&) = delete;
    AheadReader& operator=(const AheadReader&) = delete;

    // One worker is enough for rowsAt() to return, since it goes on taking parts until none is
    // left.
    bool active() const { return !workers_.empty(); }

    // The rows of the part that holds `pos`, once read; `end` is where the part ends.
    const std::vector<DataRow>& rowsAt(std::size_t pos, std::size_t& end) {
        while (part_ + 1 < rows_.size() && pos >= bounds_[part_ + 1]) ++part_;
        std::unique_lock<std::mutex> lock(mu_);
        // The flag is tested before sleeping, so a part finished earlier is not waited for. The
        // reference returned stays good after unlocking because a part's rows are written once,
        // before its flag is set.
        cv_.wait(lock, [&] { return done_[part_] != 0; });
        end = bounds_[part_ + 1];
        return rows_[part_];
    }

  private:
    void work() {
        while (!stop_) {
            // The atomic increment hands a part to exactly one worker.
            std::size_t k = next_++;
            if (k >= rows_.size()) return;
            // The slow reading is done outside the lock, which covers just the handover of the
            // rows and their flag.
            std::vector<DataRow> r = readDataAhead(text_, bounds_[k], bounds_[k + 1]);
            {
                std::lock_guard<std::mutex> lock(mu_);
                rows_[k] = std::move(r);
                done_[k] = 1;
            }
            cv_.notify_all();
        }
    }

    std::string_view text_;
    std::vector<std::size_t> bounds_;
    std::vector<std::vector<DataRow>> rows_;
    std::vector<char> done_;
    std::size_t part_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
};

RetType RowReader::run(std::string_view text) {
    RetType result;
    // The whole text is checked before the first row is stored, so a bad byte leaves the table as
    // it was.
    if (!validUtf8(text)) throw Error(Kind::ValueError, "'utf-8' codec can't decode the file");
    const std::size_t n = text.size();

    // Big files: the DATA rows are read ahead on other threads, part by part, while this
    // one fills the table in file order.
    std::size_t threads = ctx_.threads;
    // Zero means choose here: from 1,048,576 bytes on, up to three threads. hardware_concurrency()
    // may return 0 when it does not know, and then, as with 1, nothing is read ahead.
    if (threads == 0)
        threads = n >= (1u << 20) ? std::min(3u, std::thread::hardware_concurrency()) : 0;
    std::optional<AheadReader> ahead;
    if (threads > 1) ahead.emplace(text, threads);
    const std::vector<DataRow>* rows = nullptr;
    // A chunkEnd of 0 makes the first turn of the loop fetch the first part.
    std::size_t chunkEnd = 0, cursor = 0;

    std::string line;
    std::size_t pos = 0;
    StopScanner stops(text.data(), n);
    while (pos < n) {
        if (ahead && ahead->active()) {
            if (pos >= chunkEnd) {
                rows = &ahead->rowsAt(pos, chunkEnd);
                cursor = 0;
            }
            while (cursor < rows->size() && (*rows)[cursor].start < pos) ++cursor;
            // A row read ahead is used when it starts exactly at `pos`. Other lines, including
            // DATA rows a worker skipped, have no match and are split below, so errors surface in
            // file order.
            if (cursor < rows->size() && (*rows)[cursor].start == pos) {
                const DataRow& row = (*rows)[cursor++];
                insertData(row);
                pos = row.next;
                continue;
            }
        }
        pos = splitLine(text, pos, stops, f_, line);
        if (f_.empty()) continue;
        std::string_view key = f_[0];
        if (key == "DATA") {
            dataRow();
        } else if (!parsedHeader_ &&
                   (key == "VER" || key == "REALVER" || key == "SN" || key == "FCENTER")) {
            headerRow(key);
        } else if (key == "DR") {
            drRow();
        } else if (key == "OFFSET_TX" || key == "OFFSET_RX") {
            offsetRow(key);
        } else if (key == "COMDR" || key == "ELEDR") {
            // The first range row closes the header: the device check runs once, before any range
            // is stored, so VER, SN and FCENTER must have been read by then.
            if (!parsedHeader_) {
                RetType check = basicCheck(table_, ctx_);
                if (!check.isOk()) {
                    result = check;
                    break;
                }
                parsedHeader_ = true;
            }
            rangeRow(key);
        } else if (key == "TEMPADC") {
            tempAdcRow();
        } else if (key == "TC") {
            tcRow();
        } else if (key == "COMSTEPDR") {
            comStepRow();
        } else if (key == "END") {
            // Records that the file is complete; it does not stop the loop, and rows after it are
            // still read.
            end_ = true;
        }
    }
    // A file without range rows is still checked against this device.
    if (end_ && !parsedHeader_ && result.isOk()) result = basicCheck(table_, ctx_);
    if (end_) {
        if (ctx_.logger) ctx_.logger->info("%s parsing done", {Value(ctx_.pathForLog)});
        return result;
    }
    result = RetType(RetCode::ERROR_BF_CALI_PARSE, Value("cali file is broken"));
    if (ctx_.logger) ctx_.logger->error("cali file is broken");
    return result;
}

}  // namespace

// Tests version, serial number and frequency in that order and reports the first that does not
// match.
RetType basicCheck(const CaliMap& table, const CaliParseContext& ctx) {
    // Gives an entry as text whatever its type, so a version or serial number held as a number can
    // be compared too.
    auto text = [&](const char* key) -> std::string {
        const CaliItem& it = table.at(key);
        if (it.isMap() || it.quad || !it.leaf.isStr()) return py::str(toValue(it));
        return it.leaf.asStr();
    };
    std::string msg;
    std::string ver = text("VER");
    if (compareVersions(ver, ctx.versionLimit) < 0) {
        msg = "Version of Cali table is too low, please upgrade it.";
    } else if (text("SN") != ctx.sn) {
        msg = "Wrong SN!";
    } else {
        const CaliItem& fc = table.at("FCENTER");
        double f;
        // The frequency may be held as a number or as text; both become a double, so "28.0"
        // matches 28. The comparison is exact, without a tolerance.
        if (!fc.isMap() && !fc.quad && fc.leaf.isNumber()) {
            f = fc.leaf.asFloat();
        } else {
            std::string s = text("FCENTER");
            auto v = py::parseFloat(s);
            if (!v)
                throw Error(Kind::ValueError,
                            "could not convert string to float: " + py::strRepr(s));
            f = *v;
        }
        if (f != ctx.freq.asFloat()) msg = "Wrong Freq";
    }
    if (msg.empty()) return RetType();
    RetType r(RetCode::ERROR_BF_CALI_INCOMPLTE, Value(msg));
    if (ctx.logger) ctx.logger->error("%s", {Value(r.str())});
    return r;
}

// No std::exception from reading gets past this point. Rows stored before a failure stay in
// `table`, so a caller that must keep its current table passes a new one and swaps it in on
// success.
RetType parseCaliCsv(std::string_view text, CaliMap& table, const CaliParseContext& ctx) {
    try {
        RowReader reader(table, ctx);
        return reader.run(text);
    } catch (const std::exception& e) {
        if (ctx.logger) ctx.logger->exception("parse exception", {}, traceOf(e));
        return RetType(RetCode::ERROR_BF_CALI_PARSE, Value("parse exception"));
    }
}

}  // namespace qrn::tables
