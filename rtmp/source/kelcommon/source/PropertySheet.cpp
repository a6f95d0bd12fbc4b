#include "rtmp/PropertyValue.h"

#include <map>

namespace {

class PropertySheet final : public IPropertySheet, public std::enable_shared_from_this<PropertySheet> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IPropertySheet, IID_IPropertySheet>>(result, id, this);
    }

    void get(std::shared_ptr<IPropertyValue>& result, EPropertyId id) override
    {
        auto entry = m_entries.find(id);
        if (entry == m_entries.end()) {
            result.reset();
        } else {
            result = entry->second;
        }
    }

    void set(EPropertyId id, std::shared_ptr<IPropertyValue> value) override { m_entries[id] = std::move(value); }

private:
    std::map<EPropertyId, std::shared_ptr<IPropertyValue>> m_entries;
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
    sheet->get(value, id);
    return value;
}

} // namespace NsCommon::NsPropertyDetail
