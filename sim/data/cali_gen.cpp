/*
 * Builds a calibration file's CSV text from simple formulas and a positional hash, so equal
 * options give equal bytes. generateCaliCsv writes the header, the offset rows and then one block
 * per board key, taking levels from CaliModel and the small residuals from mix. Each Defect
 * changes the rows at its own point and leaves the other steps running. writeCaliFile saves that
 * text under the name from caliFileName. Nothing is kept between calls.
 */
#include "sim/data/cali_gen.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace qrn::sim {

namespace {

// Small deterministic hash for the residuals, so files are the same run after run.
uint32_t mix(uint32_t h, uint32_t v) {
    // The result depends on the order of the mixed values, so swapping board and chip gives
    // another number. Unsigned arithmetic wraps by definition, which keeps results equal across
    // platforms.
    h ^= v + 0x9e3779b9u + (h << 6) + (h >> 2);
    h *= 0x85ebca6bu;
    return h ^ (h >> 13);
}

// The formatted text must stay below 64 characters: snprintf returns the full length wanted, and
// exactly that many characters are appended from buf.
void appendf(std::string& out, const char* fmt, double a) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, fmt, a);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Full gives 9 x 15 x 72 = 9720 DATA rows per channel and mode, Compact 3 x 15 x 8 = 360.
CaliGrid caliGrid(CaliGenOptions::Size size) {
    // A step reaches its element range (7 dB) in 0.5 dB steps: 15 gains.
    return size == CaliGenOptions::Size::Full ? CaliGrid{9, 15, 5} : CaliGrid{3, 15, 45};
}

// Even keys sit 0.5 dB below odd ones, so neighbouring boards can be told apart: TX is -12.0 for
// key 1, -12.5 for key 2 and -12.0 again for key 3.
double CaliModel::comLow(int boardKey, bool tx) {
    return (tx ? -12.0 : -8.0) - 0.5 * ((boardKey - 1) % 2);
}
double CaliModel::eleLimit(int, bool) {
    return 7.0;
}
// Steps start 1.5 dB apart but span 7 dB, so they overlap: for TX key 1, step 1 covers -12.0 to
// -5.0 and step 2 covers -10.5 to -3.5.
double CaliModel::stepLow(int boardKey, bool tx, int m) {
    return comLow(boardKey, tx) + 1.5 * (m - 1);
}
// Uses the full grid whatever size is generated, so a compact file states the same COMDR as a full
// one though it has rows for steps 1 to 3 alone. For TX key 1 that is -12.0 + 1.5 * 8 = 0.0.
double CaliModel::comHigh(int boardKey, bool tx) {
    return stepLow(boardKey, tx, caliGrid(CaliGenOptions::Size::Full).steps);
}
// The remainder of 21 shifted by 10 gives -10 to 10. The last value mixed in separates TX from RX
// on the same channel.
int CaliModel::offset(int board, int chip, int channel, bool tx) {
    return static_cast<int>(mix(mix(mix(board, chip), channel), tx ? 1 : 2) % 21) - 10;
}
// index must be 0 to 3; it is not checked. Keys repeat every third board: index 0 gives 8, 9, 10
// and then 8 again for key 4.
int CaliModel::tc(int boardKey, int index) {
    static const int base[4] = {8, 6, 2, 11};
    return base[index] + (boardKey - 1) % 3;
}

std::string caliFileName(const std::string& sn, const std::string& freq, const std::string& ext) {
    return sn + "_" + freq + "GHz" + ext;
}

std::string generateCaliCsv(const CaliGenOptions& o) {
    using D = CaliGenOptions::Defect;
    const CaliGrid grid = caliGrid(o.size);
    // Board keys run through all ICs: 2 boards with 2 ICs each give keys 1 to 4. The per-key rows
    // use this number as BRD, with CHIP fixed at 1.
    const int keys = o.boards * o.icsPerBoard;
    std::string out;
    out.reserve(o.size == CaliGenOptions::Size::Full ? 6500000u * keys : 200000u * keys);

    out += "VER," + (o.defect == D::OldVersion ? std::string("1.9.9") : o.version) + "\n";
    out += "REALVER," + o.version + ".1\n";
    bool otherSn =
        o.defect == D::WrongSn || o.defect == D::NoRangeRows || o.defect == D::EndBeforeRanges;
    out += "SN," + o.sn + (otherSn ? "X" : "") + "\n";
    // A digit is appended, so "28" is written as 281 while the file name keeps 28.
    if (o.defect == D::WrongFreq) {
        out += "FCENTER," + o.freq + "1\n";
    } else {
        out += "FCENTER," + o.freq + "\n";
    }
    if (o.defect == D::EndBeforeRanges) out += "END\n";
    // keys + 1 is a board that the loops below do not reach, so no level row for it exists
    // anywhere in the file.
    if (o.defect == D::DataBeforeLevels)
        out += "DATA,TX,BRD," + std::to_string(keys + 1) +
               ",CHIP,1,CH,1,GAIN,dB,0.0,PHASE,0,COM,1,STEP,0,0,DIFF,0.0,0.0\n";
    out += "DR";
    // RX comes first here, unlike the rows below, which start with TX. The ends are taken from key
    // 1, giving DR,-8.0,11.0,-12.0,7.0.
    for (bool tx : {false, true}) {
        appendf(out, ",%.1f", CaliModel::comLow(1, tx));
        appendf(out, ",%.1f", CaliModel::comHigh(1, tx) + CaliModel::eleLimit(1, tx));
    }
    out += "\n";
    for (bool tx : {true, false}) {
        out += tx ? "OFFSET_TX" : "OFFSET_RX";
        int count = 0, total = o.boards * o.icsPerBoard * o.channelsPerIc;
        for (int b = 1; b <= o.boards; ++b)
            for (int j = 1; j <= o.icsPerBoard; ++j)
                for (int k = 1; k <= o.channelsPerIc; ++k) {
                    // count advances only for TX under this defect, and the row loses its final
                    // value: 3 values instead of 4 with the default options.
                    if (tx && o.defect == D::ShortOffsetRow && ++count == total) continue;
                    out += "," + std::to_string(CaliModel::offset(b, j, k, tx));
                }
        out += "\n";
    }
    for (int n = 1; n <= keys; ++n) {
        const std::string brd = std::to_string(n);
        // Without range rows, keys up to o.boards still get their TEMPADC, TC, COMSTEPDR and DATA
        // rows. With 2 boards of 2 ICs, keys 1 and 2 are written and 3 and 4 are skipped.
        if (o.defect != D::NoRangeRows) {
            for (bool tx : {true, false}) {
                const char* mode = tx ? "TX" : "RX";
                out += std::string("COMDR,") + mode + ",BRD," + brd + ",DR";
                if (o.defect == D::BadNumber && n == 1 && tx) {
                    out += ",abc";
                } else {
                    appendf(out, ",%.1f", CaliModel::comLow(n, tx));
                }
                appendf(out, ",%.1f\n", CaliModel::comHigh(n, tx));
                if (o.defect == D::DuplicateComdr && n == 1 && tx) {
                    out += "COMDR,TX,BRD,1,DR";
                    appendf(out, ",%.1f", CaliModel::comLow(n, tx));
                    appendf(out, ",%.1f\n", CaliModel::comHigh(n, tx));
                }
                out += std::string("ELEDR,") + mode + ",BRD," + brd + ",DR";
                appendf(out, ",%.1f\n", CaliModel::eleLimit(n, tx));
            }
        } else if (n > o.boards) {
            continue;  // without range rows only the OFFSET rows' board levels exist
        }
        out += "TEMPADC,BRD," + brd + ",ADC," + std::to_string(36 + n) + "\n";
        out += "TC,BRD," + brd + ",TC";
        for (int i = 0; i < 4; ++i) out += "," + std::to_string(CaliModel::tc(n, i));
        out += "\n";
        for (bool tx : {true, false}) {
            const char* mode = tx ? "TX" : "RX";
            for (int m = 1; m <= grid.steps; ++m) {
                double lo = CaliModel::stepLow(n, tx, m);
                out += std::string("COMSTEPDR,") + mode + ",BRD," + brd + ",COM,STEP," +
                       std::to_string(m) + ",MAX";
                appendf(out, ",%.1f", lo + CaliModel::eleLimit(n, tx));
                appendf(out, ",MIN,%.1f\n", lo);
            }
            for (int m = 1; m <= grid.steps; ++m) {
                const std::string prefix =
                    std::string("DATA,") + mode + ",BRD," + brd + ",CHIP,1,CH,";
                const std::string com = ",COM," + std::to_string(m) + ",STEP,";
                for (int ch = 1; ch <= o.channelsPerIc; ++ch) {
                    for (int gi = 0; gi < grid.gainsPerStep; ++gi) {
                        // The last of the 15 gains is 0.5 * 14 = 7.0 dB above the step's low end,
                        // which matches the MAX of its COMSTEPDR row.
                        double gain = CaliModel::stepLow(n, tx, m) + 0.5 * gi;
                        for (int ph = 0; ph < 360; ph += grid.phaseStep) {
                            // Since ph is below 360, gi * 360 + ph is a distinct number for each
                            // gain and phase pair.
                            uint32_t h = mix(mix(mix(mix(n, tx), m), ch), gi * 360 + ph);
                            out += prefix;
                            out += std::to_string(ch);
                            appendf(out, ",GAIN,dB,%.1f", gain);
                            out += ",PHASE,";
                            out += std::to_string(ph);
                            out += com;
                            out += std::to_string(gi * 2);
                            out += ',';
                            // The outer remainder wraps the code at the top: phase 355 gives 63
                            // plus 0 to 2, so 63, 0 or 1.
                            out += std::to_string((ph * 64 / 360 + h % 3) % 64);
                            appendf(out, ",DIFF,%.2f", (h % 25) / 100.0);
                            // Takes higher bits of h than the value before it, so the two
                            // residuals do not simply follow each other. They range over 0.00 to
                            // 0.24 and 0.00 to 2.49.
                            appendf(out, ",%.2f\n", ((h >> 8) % 250) / 100.0);
                        }
                    }
                }
            }
        }
    }
    if (o.defect != D::NoEnd && o.defect != D::EndBeforeRanges) out += "END\n";
    return out;
}

// The directory must exist already, as the stream does not create it. A failed open also ends in
// the exception below, because writing to a failed stream leaves it failed.
std::filesystem::path writeCaliFile(const std::filesystem::path& dir, const CaliGenOptions& o) {
    std::filesystem::path p = dir / caliFileName(o.sn, o.freq);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    std::string text = generateCaliCsv(o);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
    return p;
}

}  // namespace qrn::sim
