/*
 * Parses MP4 boxes in a byte range into a tree of type, offset and size, and finds boxes by
 * slash-separated paths. walk reads each 8-byte header, records an error and stops its level at
 * the first truncated header or bad size, and recurses into container types from a table after
 * skipping their fixed fields; offsets stay relative to the walked bytes.
 */
#include "Mp4BoxWalker.h"

#include <map>

namespace {

// Bytes between a container's header and its first child.
const std::map<std::string, size_t>& containers()
{
    // The count is the fields before the children, such as 8 for stsd's version, flags and entry
    // count.
    static const std::map<std::string, size_t> known = {
        {"moov", 0}, {"trak", 0}, {"mdia", 0}, {"minf", 0}, {"stbl", 0}, {"mvex", 0}, {"moof", 0},
        {"traf", 0}, {"dinf", 0}, {"dref", 8}, {"stsd", 8}, {"avc1", 78}, {"mp4a", 28},
    };
    return known;
}

void walk(const uint8_t* bytes, size_t begin, size_t end, std::vector<Mp4TestBox>& out,
          std::vector<std::string>& errors)
{
    size_t position = begin;
    while (position < end) {
        if (end - position < 8) {
            errors.push_back("truncated box header at " + std::to_string(position));
            return;
        }
        Mp4TestBox box;
        box.offset = position;
        box.size = TestReadUInt32BE(bytes + position);
        box.type.assign(reinterpret_cast<const char*>(bytes) + position + 4, 4);
        // Sizes below 8, including the 0 and 1 size forms, are reported, not followed; an error
        // ends only this level, and the parent goes on with its next sibling.
        if (box.size < 8 || box.size > end - position) {
            errors.push_back(box.type + " at " + std::to_string(position) + " has size " + std::to_string(box.size) +
                             " beyond its parent");
            return;
        }
        const auto container = containers().find(box.type);
        if (container != containers().end()) {
            const size_t childrenBegin = position + 8 + container->second;
            if (childrenBegin > position + box.size) {
                errors.push_back(box.type + " too small for its header");
            } else {
                walk(bytes, childrenBegin, position + box.size, box.children, errors);
            }
        }
        position += box.size;
        out.push_back(std::move(box));
    }
}

const Mp4TestBox* findIn(const std::vector<Mp4TestBox>& boxes, const std::string& path)
{
    const size_t slash = path.find('/');
    const std::string head = path.substr(0, slash);
    for (const Mp4TestBox& box : boxes) {
        if (box.type == head) {
            if (slash == std::string::npos) {
                return &box;
            }
            // A matching box without the rest of the path does not end the search, so a later box
            // of the same type, such as a second trak, is tried.
            if (const Mp4TestBox* found = box.Find(path.substr(slash + 1))) {
                return found;
            }
        }
    }
    return nullptr;
}

} // namespace

const Mp4TestBox* Mp4TestBox::Find(const std::string& path) const
{
    return findIn(children, path);
}

const Mp4TestBox* Mp4TestTree::Find(const std::string& path) const
{
    return findIn(boxes, path);
}

Mp4TestTree WalkMp4Boxes(const uint8_t* bytes, size_t length)
{
    Mp4TestTree tree;
    walk(bytes, 0, length, tree.boxes, tree.errors);
    return tree;
}

uint32_t TestReadUInt32BE(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

uint16_t TestReadUInt16BE(const uint8_t* bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}
