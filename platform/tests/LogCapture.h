/*
 * ScopedLogCapture sets the level filter and then adds a synchronous sink to the global core. The
 * sink's CapturingLogBackend copies the severity and message of every record that passes into a
 * vector guarded by a mutex, and tests read that vector through operator->. Because the destructor
 * always opens the filter, a capture ending inside another one clears the level the outer capture
 * set. Captures are therefore used one after another, not nested.
 */
#pragma once
// Keeps every record that reaches the process log while it lives (severity and message), with
// the level filter at `level`; restores an open filter afterwards.

#include "platform/LogLevel.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace NsTest {

struct CapturedRecord {
    int severity;
    std::string message;
};

class CapturingLogBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    // A record without a Severity attribute is stored as -1 and one without a Message as an empty
    // string, so it is kept rather than dropped. Extraction happens outside the lock; only the
    // append is guarded.
    void consume(const boost::log::record_view& record)
    {
        const auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", record);
        const auto message = boost::log::extract<std::string>("Message", record);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({severity ? static_cast<int>(*severity) : -1, message ? *message : std::string()});
    }

    // Returns a copy taken under the lock, so callers can iterate over it while other threads keep
    // logging.
    std::vector<CapturedRecord> records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

    bool contains(int severity, const std::string& message)
    {
        const auto all = records();
        return std::any_of(all.begin(), all.end(),
                           [&](const CapturedRecord& r) { return r.severity == severity && r.message == message; });
    }

private:
    std::mutex m_mutex;
    std::vector<CapturedRecord> m_records;
};

class ScopedLogCapture {
public:
    explicit ScopedLogCapture(int level = 0)
        : m_backend(boost::make_shared<CapturingLogBackend>()),
          m_sink(boost::make_shared<boost::log::sinks::synchronous_sink<CapturingLogBackend>>(m_backend))
    {
        SetLogLevel(level);
        boost::log::core::get()->add_sink(m_sink);
    }
    ~ScopedLogCapture()
    {
        boost::log::core::get()->remove_sink(m_sink);
        SetLogLevel(0); // the quick check passes everything again, as the reset filter does
        boost::log::core::get()->reset_filter();
    }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    // Lets tests call records() and contains() straight on the capture while the capture owns the
    // backend.
    CapturingLogBackend* operator->() { return m_backend.get(); }

private:
    boost::shared_ptr<CapturingLogBackend> m_backend;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<CapturingLogBackend>> m_sink;
};

} // namespace NsTest
