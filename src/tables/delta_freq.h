// The delta frequency of an up/down converter box, read from "<sn>.csv" in the files
// directory: the margin that the box's LO-IF difference has to exceed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/rettype.h"

namespace qrn::tables {

class UDDeltaFreqTableManager {
  public:
    // Takes the files directory now; reads nothing.
    explicit UDDeltaFreqTableManager(std::string sn);

    // OK when a value row was found; WARNING when there is no file or no value; ERROR when
    // the file cannot be read, its value is no integer, or the serial number cannot be
    // part of a file name. Never throws; a failure keeps the previous value.
    RetType parse();
    RetType getUDDeltaFreq() const { return RetType::ok(Value(deltaFreq_)); }

    const std::string& sn() const { return sn_; }
    const std::filesystem::path& filesDir() const { return dir_; }
    int64_t deltaFreq() const { return deltaFreq_; }
    // Restoring a saved manager: the value it had read.
    void setDeltaFreq(int64_t v) { deltaFreq_ = v; }

  private:
    Logger logger_{"UDDeltaTbl"};
    std::string sn_;
    std::filesystem::path dir_;
    int64_t deltaFreq_ = 0;
};

}  // namespace qrn::tables
