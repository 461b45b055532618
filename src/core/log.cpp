#include "core/log.h"

#include <mutex>

#include "core/pycompat.h"

namespace qrn {

namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink> s;
    return s;
}
}  // namespace

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    std::swap(sinkSlot(), sink);
    return sink;
}

std::shared_ptr<LogSink> logSink() {
    std::lock_guard<std::mutex> lock(sinkMutex());
    return sinkSlot();
}

bool Logger::enabled(LogLevel level) const {
    auto sink = logSink();
    return sink && sink->enabled(name_, static_cast<int>(level));
}

namespace {
std::string render(std::string_view fmt, const std::vector<Value>& args) {
    if (args.empty()) return std::string(fmt);
    try {
        return py::percentFormat(fmt, args);
    } catch (const std::exception& e) {
        // A bad format must not turn a log call into a failure of the operation.
        return std::string(fmt) + " [format error: " + e.what() + "]";
    }
}
}  // namespace

void Logger::log(LogLevel level, std::string_view fmt, const std::vector<Value>& args) const {
    auto sink = logSink();
    if (!sink || !sink->enabled(name_, static_cast<int>(level))) return;
    sink->emit(name_, static_cast<int>(level), render(fmt, args), std::string());
}

void Logger::exception(std::string_view fmt, const std::vector<Value>& args,
                       const std::string& trace) const {
    auto sink = logSink();
    if (!sink || !sink->enabled(name_, static_cast<int>(LogLevel::Error))) return;
    sink->emit(name_, static_cast<int>(LogLevel::Error), render(fmt, args), trace);
}

bool CaptureSink::contains(std::string_view text) const {
    for (const auto& l : lines)
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace qrn
