/*
 * Reads the program's settings from config.ini next to the program path and turns its Logging
 * section into a LogConfig. Anything missing or out of range keeps its default. LoadConfigIni
 * fills the tree, and ReadLoggingConfig and ReadLogFlushInterval then read from it.
 * ExitOnBadConfigValue ends the process with a fatal log line and a copy of that line on stderr.
 */
#include "platform/Config.h"

#include "platform/Folders.h"

#include <boost/log/core.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <cstdlib>
#include <iostream>

void LoadConfigIni(const std::string& programPath, ConfigTree& tree)
{
    const size_t slash = programPath.rfind('/');
    // Example: "/opt/app/server" gives "/opt/app/config.ini", while a path with no slash gives
    // just "config.ini", found relative to the working directory.
    const std::string file = (slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1)) + "config.ini";
    tree.clear();
    try {
        boost::property_tree::read_ini(file, tree);
    } catch (const boost::property_tree::ptree_error&) {
        // A missing or malformed file leaves an empty tree, so each later read falls back to its
        // default.
        tree.clear();
    }
}

void ExitOnBadConfigValue(const std::string& key, const std::string& text)
{
    const std::string line = "Configuration key " + key + " has the value \"" + text + "\", which is not valid; exiting";
    BOOST_LOG_TRIVIAL(fatal) << line;
    boost::log::core::get()->flush();
    std::cerr << line << std::endl; // the log may not be set up yet
    std::exit(1);
}

LogConfig ReadLoggingConfig(const ConfigTree& tree)
{
    LogConfig config;
    config.logFolder = GetModuleFolder();
    if (!tree.get_child_optional("Logging")) {
        return config;
    }
    const int32_t level = GetConfigValue<int32_t>(tree, "Logging.logLevel", config.logLevel);
    // Only 0 to 5 is taken; any other value keeps the default level.
    if (level >= 0 && level <= 5) {
        config.logLevel = level;
    }
    const std::string folder = MakeAbsoluteFolder(GetConfigValue<std::string>(tree, "Logging.logs", ""));
    // The folder is relative to the program's folder unless it is absolute, and it replaces the
    // default only if it exists or can be created.
    if (CreateFolders(folder, true)) {
        config.logFolder = folder;
    }
    const int32_t size = GetConfigValue<int32_t>(tree, "Logging.logFileSize", config.logFileSize);
    if (size >= 1) {
        config.logFileSize = size;
    }
    return config;
}

int32_t ReadLogFlushInterval(const ConfigTree& tree)
{
    return GetConfigValue<int32_t>(tree, "Logging.logFlushInterval", 0);
}
