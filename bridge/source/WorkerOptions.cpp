/*
 * Parses the worker's command line with Boost.Program_options into WorkerOptions. Any parse or
 * validation failure, or a request for help, returns nothing and sets exitCode.
 */
#include "WorkerOptions.h"

#include <boost/log/trivial.hpp>
#include <boost/program_options.hpp>

#include <iostream>
#include <limits>

namespace NsBridge {

namespace options = boost::program_options;

std::optional<WorkerOptions> ParseWorkerOptions(int argc, const char* const argv[], int& exitCode)
{
    options::options_description description("Options");
    // The port defaults to 9002, and the master defaults to 0, which means there is no supervisor
    // process to watch.
    description.add_options()("help,h", "Print detailed help")("bypass,b", "bypass the service mode, run as is")(
        "term,t", options::value<std::string>(), "name of the termination event")(
        "port,p", options::value<uint32_t>()->default_value(9002), "override the port specified in the config file")(
        "master,m", options::value<uint32_t>()->default_value(0), "pid of the master controller");
    options::variables_map values;
    try {
        options::store(options::parse_command_line(argc, argv, description), values);
        options::notify(values);
        // The port is read as 32 bits so that values above 65535 are refused like any other bad
        // value instead of wrapping; for example, 70000 is refused.
        if (values["port"].as<uint32_t>() > std::numeric_limits<uint16_t>::max()) {
            throw options::validation_error(options::validation_error::invalid_option_value, "port");
        }
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(fatal) << failure.what() << "\n" << description << "\n";
        exitCode = 1;
        return std::nullopt;
    }
    // Help is checked only after a successful parse, so -h together with a bad option gives exit
    // code 1.
    if (values.count("help")) {
        std::cout << description << "\n";
        exitCode = 2;
        return std::nullopt;
    }
    WorkerOptions parsed;
    parsed.bypass = values.count("bypass") > 0;
    // Without -t, the core id is empty.
    parsed.coreId = values.count("term") ? values["term"].as<std::string>() : std::string();
    // After the range check above, this cast cannot truncate.
    parsed.port = static_cast<uint16_t>(values["port"].as<uint32_t>());
    parsed.masterPid = values["master"].as<uint32_t>();
    return parsed;
}

} // namespace NsBridge
