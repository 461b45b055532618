/*
 * Sends each printed line to an installed writer or, with none, to the process's standard output;
 * one mutex guards the shared writer.
 */
#include "db/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace qrn::db {

namespace {
std::mutex& writerMutex() {
    static std::mutex m;
    return m;
}
StdoutWriter& writerSlot() {
    static StdoutWriter w;
    return w;
}
}  // namespace

StdoutWriter setStdoutWriter(StdoutWriter writer) {
    std::lock_guard<std::mutex> lock(writerMutex());
    std::swap(writerSlot(), writer);
    return writer;
}

void printLine(std::string_view line) {
    StdoutWriter w;
    {
        // The copy lets the writer run outside the lock, so it may itself print or install another
        // without deadlock.
        std::lock_guard<std::mutex> lock(writerMutex());
        w = writerSlot();
    }
    std::string text(line);
    text += '\n';
    if (w) {
        w(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace qrn::db
