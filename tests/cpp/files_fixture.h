// A test with its own files directory (a fresh temporary directory set as the process-wide
// files directory) and a sink that captures every log line.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/log.h"
#include "core/utils.h"

namespace qrn::testing {

class FilesDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qrn-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        oldFiles_ = utils::filesDir();
        utils::setFilesDir(dir_);
        sink_ = std::make_shared<CaptureSink>();
        oldSink_ = setLogSink(sink_);
    }
    void TearDown() override {
        setLogSink(oldSink_);
        utils::setFilesDir(oldFiles_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void put(const std::filesystem::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }

    std::filesystem::path dir_, oldFiles_;
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<LogSink> oldSink_;
};

}  // namespace qrn::testing
