/*
 * Stores property values per id in a small list and reads them back for objects that expose a
 * property sheet. createPropertySheet returns the sheet class, whose get and set share one private
 * linear search over id-value pairs. set replaces an existing id in place, so each id appears
 * once. propertyOf finds a target's sheet through queryAs and fetches one id from it. It reports
 * an empty target or a missing sheet and returns null in those cases.
 */
#include "rtmp/PropertyValue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

class PropertySheet final : public IPropertySheet, public std::enable_shared_from_this<PropertySheet> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IPropertySheet, IID_IPropertySheet>>(result, id, this);
    }

    void get(std::shared_ptr<IPropertyValue>& result, EPropertyId id) override
    {
        const auto entry = find(id);
        if (entry == m_entries.end()) {
            // An absent id clears result, so a caller never keeps a previous value.
            result.reset();
        } else {
            result = entry->second;
        }
    }

    void set(EPropertyId id, std::shared_ptr<IPropertyValue> value) override
    {
        const auto entry = find(id);
        // Replacing in place keeps each id once and at its original position. A null value is
        // stored like any other and is later read back as null.
        if (entry != m_entries.end()) {
            entry->second = std::move(value);
            return;
        }
        if (m_entries.empty()) {
            m_entries.reserve(kTypicalEntries);
        }
        m_entries.emplace_back(id, std::move(value));
    }

private:
    using Entry = std::pair<EPropertyId, std::shared_ptr<IPropertyValue>>;
    // A sheet holds a handful of values: one block searched in order beats a node per value.
    static constexpr size_t kTypicalEntries = 8;

    std::vector<Entry>::iterator find(EPropertyId id)
    {
        return std::find_if(m_entries.begin(), m_entries.end(), [id](const Entry& entry) { return entry.first == id; });
    }

    std::vector<Entry> m_entries;
};

} // namespace

std::shared_ptr<IPropertySheet> createPropertySheet()
{
    return std::make_shared<PropertySheet>();
}

namespace NsCommon::NsPropertyDetail {

std::shared_ptr<IPropertySheet> sheetOf(const std::shared_ptr<IInterface>& target)
{
    return queryAs<IPropertySheet>(target, IID_IPropertySheet);
}

std::shared_ptr<IPropertyValue> propertyOf(const std::shared_ptr<IInterface>& target, EPropertyId id)
{
    if (!target) {
        NsPropertyChecks::report(NsPropertyChecks::kEmptyTarget);
        return nullptr;
    }
    auto sheet = sheetOf(target);
    if (!sheet) {
        NsPropertyChecks::report(NsPropertyChecks::kNoSheet);
        return nullptr;
    }
    std::shared_ptr<IPropertyValue> value;
    // An id the sheet lacks also yields null, but without a report.
    sheet->get(value, id);
    return value;
}

} // namespace NsCommon::NsPropertyDetail
