// Test fixture: points both logging services at a fresh temporary folder (unbuffered) with section timing on,
// and reads back the texts of the statistics log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analyst/TickAnalyst.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"

class StatLogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/analyst_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        g_GlobalVars.PROFILE_ENABLE_ANALYST = 1;
        logger().init(DEBUG, m_dir + "/main", 1, 2, 0);
        GetTickAnalystArr()->taMinute.Reset();
    }
    void TearDown() override {
        g_GlobalVars.PROFILE_ENABLE_ANALYST = 0;
        std::string cmd = "rm -rf '" + m_dir + "'";
        (void)system(cmd.c_str());
    }

    // The statistics log's lines with their heads cut off.
    std::vector<std::string> statTexts() const {
        std::ifstream in(m_dir + "/aa_stat_main.1");
        std::vector<std::string> texts;
        std::string line;
        while (std::getline(in, line)) texts.push_back(stripHead(line));
        return texts;
    }

    // "[STAT ][%5u][MMDD hhmmss'mmm] " and one blank, then the text.
    static std::string stripHead(const std::string& line) {
        size_t stamp = line.find('\'');
        if (line.compare(0, 7, "[STAT ]") != 0 || stamp == std::string::npos) return "(continuation)" + line;
        size_t end = line.find("] ", stamp);
        return end == std::string::npos ? line : line.substr(end + 3);
    }

    std::string m_dir;
};
