// Logging front end: named loggers that hand finished lines to one process-wide sink.
// In the extension the sink is Python's logging; C++ tests install a capturing sink.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace qrn {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual bool enabled(const std::string& logger, int level) = 0;
    // `trace` is the text of the caught error for exception-style lines ("" otherwise).
    virtual void emit(const std::string& logger, int level, const std::string& message,
                      const std::string& trace) = 0;
};

// Installs the sink (none: logging is dropped). Returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

// While one lives on a thread, each logger's answer to "is this level on?" is asked of the
// sink once and then reused on that thread. A device operation opens one around its work:
// asking Python's logging means taking the interpreter lock, which the operation gave up
// for its I/O, and it asks many times. A level changed meanwhile counts from the next
// operation.
class LogLevelSnapshot {
  public:
    LogLevelSnapshot();
    ~LogLevelSnapshot();
    LogLevelSnapshot(const LogLevelSnapshot&) = delete;
    LogLevelSnapshot& operator=(const LogLevelSnapshot&) = delete;
};

// While one lives on a thread, nothing logged on that thread reaches the sink. For objects
// built only to be read, never used, whose lines would tell of work that was not done.
class LogSilence {
  public:
    LogSilence();
    ~LogSilence();
    LogSilence(const LogSilence&) = delete;
    LogSilence& operator=(const LogSilence&) = delete;
};

class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    bool enabled(LogLevel level) const;
    // %-style format with arguments, formatted only when the level is enabled.
    void log(LogLevel level, std::string_view fmt, const std::vector<Value>& args = {}) const;
    void debug(std::string_view fmt, const std::vector<Value>& args = {}) const {
        log(LogLevel::Debug, fmt, args);
    }
    void info(std::string_view fmt, const std::vector<Value>& args = {}) const {
        log(LogLevel::Info, fmt, args);
    }
    void warning(std::string_view fmt, const std::vector<Value>& args = {}) const {
        log(LogLevel::Warning, fmt, args);
    }
    void error(std::string_view fmt, const std::vector<Value>& args = {}) const {
        log(LogLevel::Error, fmt, args);
    }
    // Error line carrying the text of the error being handled.
    void exception(std::string_view fmt, const std::vector<Value>& args,
                   const std::string& trace) const;

  private:
    std::string name_;
};

// A sink that keeps every line, for tests.
class CaptureSink : public LogSink {
  public:
    struct Line {
        std::string logger;
        int level;
        std::string message;
        std::string trace;
    };
    int minLevel = 0;
    std::vector<Line> lines;
    bool enabled(const std::string&, int level) override { return level >= minLevel; }
    void emit(const std::string& logger, int level, const std::string& message,
              const std::string& trace) override {
        lines.push_back({logger, level, message, trace});
    }
    bool contains(std::string_view text) const;
};

}  // namespace qrn
