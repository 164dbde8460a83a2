#pragma once
// Random access to an archive's bytes, from memory or from an open file.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnoki::parts::deploy::bundle {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly out.size() bytes from `offset`; reading past the end is an error.
    virtual common::Result<void> read_at(std::uint64_t offset, std::span<unsigned char> out) const = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    common::Result<void> read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

private:
    std::span<const unsigned char> bytes_;
};

// Reads through a descriptor the caller keeps open for the source's lifetime.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    common::Result<void> read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace tarnoki::parts::deploy::bundle
