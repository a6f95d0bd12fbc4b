#pragma once
// Root of every SDK interface: an object hands out its other interfaces by numeric id.

#include <cstdint>
#include <memory>
#include <type_traits>

enum EInterfaceId : int32_t {
    IID_IPropertyValue = 0,
    IID_IPropertySheet = 1,
    IID_IEventSource = 2,
    IID_IEventObserver = 3,
    IID_IBytesPump = 4,
    IID_IBytesSink = 5,
    IID_IMessagePump = 6,
    IID_IMessageSink = 7,
    IID_INetConnection = 8,
    IID_INetStream = 9,
    IID_ISharedObjectHost = 11,
    IID_IClientSideSharedObject = 12,
    IID_IServerSideSharedObject = 13,
    IID_IChannel = 15,
    IID_ISubChannel = 16,
    IID_IResultObserver = 21,
    IID_IMessageHandler = 22,
    IID_IConnectionListener = 23,
    IID_INetworkIO = 24,
    IID_IProtocolStack = 25,
    IID_IMessageInterpreter = 26,
    IID_IMessageScheduler = 27,
    IID_IProtocolIdentifier = 28,
    IID_IProtocolController = 29,
    IID_IChunkifier = 30,
    IID_ITransportAdaptor = 31,
    IID_IRtmpMessage = 35,
    IID_IMessage = 36,
    IID_IByteBuffer = 37,
    IID_IByteBufferInternal = 38,
    IID_IFile = 40,
    IID_CommandFormat = 44,
    IID_ContainerCommand = 45,
    IID_IHttpSession = 54,
    IID_IHttpPacketBuilder = 55,
};

class IInterface {
public:
    // Fills `result` with this object's view for `id`, or leaves it empty when the object
    // does not offer that interface. Throws std::bad_weak_ptr when no shared_ptr owns the object.
    virtual void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) = 0;
    virtual ~IInterface() = default;
};

namespace NsCommon {

// Hands out the `Iface` sub-object of `self`, sharing ownership with the object's owners.
// `self` derives from std::enable_shared_from_this; an object that is not (or no longer)
// owned makes shared_from_this() throw std::bad_weak_ptr, as the query contract demands.
template <class Iface, class Self>
void answerInterface(std::shared_ptr<IInterface>& result, Self* self)
{
    auto owner = self->shared_from_this();
    Iface* view = static_cast<Iface*>(owner.get());
    result = std::shared_ptr<IInterface>(owner, static_cast<IInterface*>(view));
}

// One interface that an object offers, under the id that asks for it.
template <class Iface, EInterfaceId Id>
struct Offer {
    using Interface = Iface;
    static constexpr EInterfaceId id = Id;
};

// The whole queryInterface of an object that lists what it offers: the offered interface
// whose id is asked for, or nothing. `Offers` are Offer<Interface, id> types.
template <class... Offers, class Self>
void answerQuery(std::shared_ptr<IInterface>& result, EInterfaceId id, Self* self)
{
    result.reset();
    const auto answerWhenAsked = [&](auto offer) {
        using Asked = decltype(offer);
        if (id == Asked::id) {
            answerInterface<typename Asked::Interface>(result, self);
        }
    };
    (answerWhenAsked(Offers{}), ...);
}

// `target` as an IInterface pointer. An object that implements several interfaces has one
// IInterface base per interface; it is entered through its `Preferred` base.
template <class Preferred, class Target>
std::shared_ptr<IInterface> asRoot(const std::shared_ptr<Target>& target)
{
    if constexpr (std::is_same_v<Target, IInterface>) {
        return target;
    } else if constexpr (std::is_convertible_v<Target*, Preferred*>) {
        return std::shared_ptr<IInterface>(std::static_pointer_cast<Preferred>(target));
    } else {
        return std::static_pointer_cast<IInterface>(target);
    }
}

// Asks `object` for interface `id` and casts the answer; empty when it is not offered.
template <class Iface>
std::shared_ptr<Iface> queryAs(const std::shared_ptr<IInterface>& object, EInterfaceId id)
{
    if (!object) {
        return nullptr;
    }
    std::shared_ptr<IInterface> answer;
    object->queryInterface(answer, id);
    return std::dynamic_pointer_cast<Iface>(answer);
}

} // namespace NsCommon
