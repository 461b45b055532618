/*
 * Cuts fields out of comma-separated scan records and lets a record into the queue only if its
 * first field is a plain token.
 */
#include "comm/scanner.h"

#include "core/text_check.h"

namespace qrn::comm {

std::string recordField(std::string_view record, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        std::size_t comma = record.find(',', start);
        if (comma == std::string_view::npos) return std::string();
        start = comma + 1;
    }
    std::size_t end = record.find(',', start);
    std::string_view f =
        record.substr(start, end == std::string_view::npos ? record.npos : end - start);
    const char* blanks = " \t\r\n";
    std::size_t b = f.find_first_not_of(blanks);
    if (b == std::string_view::npos) return std::string();
    std::size_t e = f.find_last_not_of(blanks);
    return std::string(f.substr(b, e - b + 1));
}

bool DevScanner::addRecord(const std::string& record) {
    std::string sn = recordField(record, 0);
    if (!isPlainToken(sn)) {
        logger_.error("Drop scan record with an unusable serial number: %r", {Value(record)});
        return false;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The record is kept whole and unstripped; only the check used the stripped field.
    queue_.push_back(record);
    return true;
}

Value DevScanner::recvQueueValue() const {
    List l;
    // Iterates over a copy, so the queue is not locked while the list is built.
    for (const auto& r : recvQueue()) l.push_back(Value(r));
    return Value(std::move(l));
}

}  // namespace qrn::comm
