// A fresh files directory and a capturing log sink for one calibration test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/utils.h"

namespace qrn::testing {

// Gives a test its own files directory and log capture. Code that takes the files directory at
// construction has to be built after SetUp() has run.
class CaliTestDir : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> n{0};
        // The process id separates test processes running side by side, and the counter separates
        // tests within one process.
        dir_ = std::filesystem::temp_directory_path() /
               ("qrn-cali-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(dir_);
        utils::setFilesDir(dir_);
        sink_ = std::make_shared<CaptureSink>();
        prev_ = setLogSink(sink_);
    }
    void TearDown() override {
        setLogSink(prev_);
        std::filesystem::remove_all(dir_);
    }
    // Needs the exact level and the whole message; part of a message does not match.
    bool logged(int level, const std::string& text) const {
        for (const auto& l : sink_->lines)
            if (l.level == level && l.message == text) return true;
        return false;
    }
    std::filesystem::path dir_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> prev_;
};

}  // namespace qrn::testing
