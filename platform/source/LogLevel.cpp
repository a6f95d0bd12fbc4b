#include "platform/LogLevel.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>

bool SetLogLevel(int level)
{
    if (level < boost::log::trivial::trace || level > boost::log::trivial::fatal) {
        return false;
    }
    boost::log::core::get()->set_filter(boost::log::expressions::attr<boost::log::trivial::severity_level>("Severity") >=
                                        static_cast<boost::log::trivial::severity_level>(level));
    return true;
}
