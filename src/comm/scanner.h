// Device discovery: every scanner reports the devices it found as scan records, the text
// "SN,address,devtype[,DFU]".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/log.h"
#include "core/rettype.h"
#include "core/value.h"

namespace qrn::comm {

class DevScanner : public Object {
  public:
    DevScanner() : logger_("Comm") {}

    // Runs one scan. Success: OK with the records as a list of texts (an optional note in
    // the message). Failure: a failure code and message; the records found stay in
    // recvQueue() and, as the merge keeps them, in the result's data too.
    virtual RetType scan(ScanMode mode = ScanMode::SCAN_NORMAL) = 0;

    // The records of the most recent scan, in the order found.
    std::vector<std::string> recvQueue() const {
        std::lock_guard<std::mutex> lock(queueMutex_);
        return queue_;
    }
    Value recvQueueValue() const;

    const Logger& logger() const { return logger_; }

  protected:
    void clearQueue() {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.clear();
    }
    // Appends a record, unless its serial number is not a plain token: serial numbers end
    // up in file names and registry keys. Returns whether it was kept.
    bool addRecord(const std::string& record);

    Logger logger_;

  private:
    mutable std::mutex queueMutex_;
    std::vector<std::string> queue_;
};

// Field `index` of a scan record with blanks (space, tab, CR, LF) stripped; "" if absent.
std::string recordField(std::string_view record, std::size_t index);

}  // namespace qrn::comm
