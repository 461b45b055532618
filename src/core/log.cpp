#include "core/log.h"

#include <mutex>

#include "core/errors.h"
#include "core/pycompat.h"

namespace qrn {

namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: a thread may still log while the process ends.
std::shared_ptr<LogSink>& sinkSlot() {
    static auto* s = new std::shared_ptr<LogSink>();
    return *s;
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

namespace {
struct Snapshot {
    struct Answer {
        std::string logger;
        int level;
        bool on;
    };
    int depth = 0;
    std::shared_ptr<LogSink> sink;
    std::vector<Answer> answers;  // few loggers per operation, so a flat list
};
thread_local Snapshot snapshot;
thread_local int silenced = 0;

// The sink that takes a line of `level` from `name`, or null when the level is off.
// Outside a snapshot `hold` keeps the sink alive while it is used.
LogSink* sinkFor(const std::string& name, int level, std::shared_ptr<LogSink>& hold) {
    if (silenced) return nullptr;
    Snapshot& s = snapshot;
    if (s.depth == 0) {
        hold = logSink();
        return hold && hold->enabled(name, level) ? hold.get() : nullptr;
    }
    LogSink* sink = s.sink.get();
    if (!sink) return nullptr;
    for (const Snapshot::Answer& a : s.answers)
        if (a.level == level && a.logger == name) return a.on ? sink : nullptr;
    bool on = sink->enabled(name, level);
    s.answers.push_back({name, level, on});
    return on ? sink : nullptr;
}
}  // namespace

LogLevelSnapshot::LogLevelSnapshot() {
    if (snapshot.depth++ == 0) snapshot.sink = logSink();
}

LogLevelSnapshot::~LogLevelSnapshot() {
    if (--snapshot.depth == 0) {
        snapshot.answers.clear();
        snapshot.sink.reset();
    }
}

LogSilence::LogSilence() {
    ++silenced;
}

LogSilence::~LogSilence() {
    --silenced;
}

bool Logger::enabled(LogLevel level) const {
    std::shared_ptr<LogSink> hold;
    return sinkFor(name_, static_cast<int>(level), hold) != nullptr;
}

namespace {
std::string render(std::string_view fmt, const std::vector<Value>& args) {
    if (args.empty()) return std::string(fmt);
    try {
        return py::percentFormat(fmt, args);
    } catch (const std::exception& e) {
        // A bad format must not turn a log call into a failure of the operation.
        return std::string(fmt) + " [format error: " + messageOf(e) + "]";
    }
}
}  // namespace

void Logger::log(LogLevel level, std::string_view fmt, const std::vector<Value>& args) const {
    std::shared_ptr<LogSink> hold;
    LogSink* sink = sinkFor(name_, static_cast<int>(level), hold);
    if (!sink) return;
    sink->emit(name_, static_cast<int>(level), render(fmt, args), std::string());
}

void Logger::exception(std::string_view fmt, const std::vector<Value>& args,
                       const std::string& trace) const {
    std::shared_ptr<LogSink> hold;
    LogSink* sink = sinkFor(name_, static_cast<int>(LogLevel::Error), hold);
    if (!sink) return;
    sink->emit(name_, static_cast<int>(LogLevel::Error), render(fmt, args), trace);
}

bool CaptureSink::contains(std::string_view text) const {
    for (const auto& l : lines)
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace qrn
