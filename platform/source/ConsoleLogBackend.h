#pragma once
// The console sink's backend: each formatted record and its line end go to the descriptor in
// one write(2), so that records of processes that share the console (the supervisor and its
// workers in the console mode) never cut into each other. Nothing is buffered; a record that
// cannot be written is dropped. The sink's frontend calls it one record at a time.

#include <boost/log/sinks/basic_sink_backend.hpp>

#include <string>

class CConsoleLogBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
public:
    explicit CConsoleLogBackend(int descriptor);

    void consume(const boost::log::record_view& record, const string_type& formattedRecord);

private:
    int m_descriptor;
    std::string m_line; // reused for each record
};
