#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../soak/sim_process.h"

// A test's own folder under the system's temporary folder, and the simulated units it started:
// the units end before the folder goes, so none writes into a folder being removed.
class UnitFolderTest : public ::testing::Test {
protected:
    explicit UnitFolderTest(std::string prefix) : m_prefix(std::move(prefix)) {}

    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (m_prefix + "-XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override {
        m_sims.clear();
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }

    [[nodiscard]] std::string Path(const std::string& name) const {
        return (m_folder / name).string();
    }

    // Keeps a started unit until the test ends.
    SimProcess& Keep(std::unique_ptr<SimProcess> sim) {
        m_sims.push_back(std::move(sim));
        return *m_sims.back();
    }

    std::filesystem::path m_folder;
    std::vector<std::unique_ptr<SimProcess>> m_sims;

private:
    std::string m_prefix;
};
