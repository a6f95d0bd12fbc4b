#pragma once
// Runs a program (no shell) to its end and gives its exit code and what it printed.

#include "PeerProcess.h"
#include "TempDir.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct TestToolResult {
    int exitCode = -1;
    std::string output; // standard output and error together
};

inline TestToolResult RunTool(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    NsTest::TempDir folder;
    const std::string outputPath = folder / "output.txt";
    TestToolResult result;
    {
        NsTest::PeerProcess process(argv, outputPath);
        result.exitCode = process.started() ? process.wait(timeout) : -1;
    }
    std::ifstream file(outputPath);
    std::stringstream text;
    text << file.rdbuf();
    result.output = text.str();
    return result;
}
