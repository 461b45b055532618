// Calibration-file generator: realistic CSV files for a simulated beamformer device,
// every board key, mode, common step, channel, 0.5 dB gain and 5 degree phase (full), or
// a thinned grid (compact), plus broken variants for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qrn::sim {

struct CaliGenOptions {
    std::string sn = "D2230E013-28";
    std::string freq = "28";  // as written in the file name and FCENTER
    int boards = 1;
    int icsPerBoard = 1;
    int channelsPerIc = 4;
    enum class Size { Full, Compact } size = Size::Full;
    std::string version = "3.0.0";
    // Broken variants.
    enum class Defect {
        None,
        NoEnd,             // no END row
        WrongSn,           // header names another device
        WrongFreq,         // FCENTER differs from the file name
        OldVersion,        // VER 1.9.9
        ShortOffsetRow,    // OFFSET_TX lacks its last channel
        DuplicateComdr,    // a second COMDR row for BOARD_1 TX
        DataBeforeLevels,  // a DATA row before any level of its board exists
        BadNumber,         // a COMDR value that is not a number
        NoRangeRows,       // no COMDR/ELEDR rows (and the header names another device)
        EndBeforeRanges,   // END comes right after the header, with a wrong SN
    } defect = Defect::None;
};

// Number of common steps, gains per step and phases per gain of a size.
struct CaliGrid {
    int steps;
    int gainsPerStep;  // 0.5 dB apart
    int phaseStep;     // degrees
};
CaliGrid caliGrid(CaliGenOptions::Size size);

// The model behind the files, so tests can predict every value.
struct CaliModel {
    static double comLow(int boardKey, bool tx);    // lower end of COMDR
    static double comHigh(int boardKey, bool tx);   // upper end of COMDR
    static double eleLimit(int boardKey, bool tx);  // ELEDR
    // Common step m (from 1) covers [stepLow, stepLow + eleLimit].
    static double stepLow(int boardKey, bool tx, int m);
    static int offset(int board, int chip, int channel, bool tx);
    static int tc(int boardKey, int index);  // TXC, TXQ, RXC, RXQ
};

std::string caliFileName(const std::string& sn, const std::string& freq,
                         const std::string& ext = ".csv");
std::string generateCaliCsv(const CaliGenOptions& opt);
// Writes the file under `dir` with its standard name; returns its path.
std::filesystem::path writeCaliFile(const std::filesystem::path& dir, const CaliGenOptions& opt);

}  // namespace qrn::sim
