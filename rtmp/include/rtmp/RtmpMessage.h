#pragma once
// One RTMP message: type, length, timestamp, message stream id and payload, also readable
// (and partly writable) as a property sheet.

#include "ByteBuffer.h"
#include "Interface.h"
#include "PropertyValue.h"

#include <cstdint>
#include <memory>

enum EMessageType : uint8_t {
    SetChunkSize = 1,
    Abort = 2,
    Acknowledgement = 3,
    UserControl = 4,
    WindowAcknowledgementSize = 5,
    SetPeerBandwidth = 6,
    Audio = 8,
    Video = 9,
    Amf3Data = 15,
    Amf3SharedObject = 16,
    Amf3Command = 17,
    Amf0Data = 18,
    Amf0SharedObject = 19,
    Amf0Command = 20,
};

// Types 1 to 6 are protocol control messages; every other type is carried as data.
inline bool isProtocolControlMessage(unsigned type)
{
    return type >= SetChunkSize && type <= SetPeerBandwidth;
}

class IRtmpMessage;

// The protocol-neutral base of every message.
class IMessage : public IInterface {
public:
    virtual std::shared_ptr<IByteBuffer> getPayload() = 0;
    // This message's RTMP view when it is an RTMP message, else null: the per-message paths
    // read its header fields through it instead of an interface query and a property object.
    virtual IRtmpMessage* asRtmpMessage() { return nullptr; }
};

class IRtmpMessage : public IMessage {
public:
    // A new message built from the sheet's type, stream id, length, timestamp and payload.
    static std::shared_ptr<IRtmpMessage> Create(std::shared_ptr<IPropertySheet> sheet);
    // The same from the fields themselves (length and stream id: low 24 bits kept).
    static std::shared_ptr<IRtmpMessage> Create(EMessageType type, unsigned streamId, unsigned timestamp,
                                                unsigned length, std::shared_ptr<IByteBuffer> payload);

    virtual void setLength(unsigned length) = 0;        // low 24 bits kept
    virtual void setTimestamp(unsigned timestamp) = 0;
    virtual void setStreamId(unsigned streamId) = 0;    // low 24 bits kept
    virtual void setType(EMessageType type) = 0;
    virtual unsigned getLength() = 0;
    virtual unsigned getTimestamp() = 0;
    virtual unsigned getStreamId() = 0;
    virtual uint8_t getType() = 0;
    virtual bool isVideoSequenceHeader() = 0;
    virtual bool isAudioSequenceHeader() = 0;
    // A deep copy that starts as a new message (nothing chunked, no transaction id or priority).
    virtual std::shared_ptr<IRtmpMessage> clone() = 0;
};

std::shared_ptr<IRtmpMessage> createRtmpMessage(std::shared_ptr<IPropertySheet> sheet);

// A message's type, message stream id and timestamp: straight from an RTMP message, through its
// property sheet for any other.
uint8_t messageTypeOf(const std::shared_ptr<IMessage>& message);
unsigned messageStreamIdOf(const std::shared_ptr<IMessage>& message);
unsigned messageTimestampOf(const std::shared_ptr<IMessage>& message);

// The FourCC of the payload's codec ("H264" is 0x48323634), or 0 when unknown or absent.
uint32_t getCodec(const std::shared_ptr<IRtmpMessage>& message);

constexpr uint32_t makeFourCC(const char (&code)[5])
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
