/*
 * Puts zlib, bzip2, zstd and plain copying behind the one Decoder interface. make_decoder()
 * chooses the class by method number, and made() runs init() on the library-backed ones before
 * handing them out, so decode() starts with its library state set up. One decode() call lends the
 * caller's buffers to the library and reports how many bytes were taken and written and whether
 * the data has ended. The library state lives on between calls, so input must arrive in order, and
 * bytes not taken must be offered again.
 */
#include "deploy/bundle/zip_decoder.hpp"

#include "common/text_format.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarnoki::parts::deploy::bundle {

namespace {

using common::make_error;
using common::Result;

// The libraries count in unsigned int; callers' pieces are far smaller, but never hand them more.
constexpr std::size_t kMaxPiece = std::numeric_limits<unsigned>::max();

// A larger span is cut to the limit, not refused. The step counts below subtract from this same
// cut value, so the rest simply shows up as not consumed.
unsigned piece(std::size_t n) { return static_cast<unsigned>(std::min(n, kMaxPiece)); }

class StoredDecoder final : public Decoder {
public:
    // Ends only when the last input has been copied whole: 100 final bytes into a 64-byte buffer
    // give 64 unfinished, then 36 finished. Empty final input finishes at once, which is how a
    // zero-length entry ends.
    Result<DecodeStep> decode(std::span<const unsigned char> in, bool input_ends,
                              std::span<unsigned char> out) override {
        const std::size_t n = std::min(in.size(), out.size());
        // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
        if (n > 0) std::memcpy(out.data(), in.data(), n);
        return DecodeStep{n, n, input_ends && n == in.size()};
    }
};

class InflateDecoder final : public Decoder {
public:
    InflateDecoder() = default;
    ~InflateDecoder() override {
        // inflateEnd() is due only after a successful inflateInit2(), hence the flag.
        if (ready_) inflateEnd(&stream_);
    }
    // A copy would share zlib's internal state, and both destructors would release it.
    InflateDecoder(const InflateDecoder&) = delete;
    InflateDecoder& operator=(const InflateDecoder&) = delete;

    Result<void> init() {
        // Negative window bits: raw deflate, as ZIP stores it, without a zlib header or trailer.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return make_error("cannot set up the deflate decoder");
        ready_ = true;
        return {};
    }

    Result<DecodeStep> decode(std::span<const unsigned char> in, bool, std::span<unsigned char> out) override {
        // zlib declares next_in without const by default, but inflate() only reads through it.
        stream_.next_in = const_cast<unsigned char*>(in.data());
        stream_.avail_in = piece(in.size());
        stream_.next_out = out.data();
        stream_.avail_out = piece(out.size());
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        // zlib counts avail_in and avail_out down, so what was offered minus what is left gives
        // the bytes moved by this call.
        DecodeStep step{piece(in.size()) - stream_.avail_in, piece(out.size()) - stream_.avail_out,
                        rc == Z_STREAM_END};
        // Z_BUF_ERROR only means that no progress was possible with these buffers. It is passed on
        // as a step with zero counts, for the caller to judge. The message can be null, so
        // zError() stands in for it.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            return make_error(common::format("invalid deflate data: {}", stream_.msg ? stream_.msg : zError(rc)));
        }
        return step;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder() = default;
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&stream_);
    }
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    Result<void> init() {
        // The zeros ask for no diagnostic output and for the faster algorithm that uses more
        // memory.
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return make_error("cannot set up the bzip2 decoder");
        ready_ = true;
        return {};
    }

    Result<DecodeStep> decode(std::span<const unsigned char> in, bool, std::span<unsigned char> out) override {
        stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        stream_.avail_in = piece(in.size());
        stream_.next_out = reinterpret_cast<char*>(out.data());
        stream_.avail_out = piece(out.size());
        const int rc = BZ2_bzDecompress(&stream_);
        // Running out of input is no error to bzip2: it returns BZ_OK with nothing moved, and the
        // step then shows zero progress.
        if (rc != BZ_OK && rc != BZ_STREAM_END) return make_error(common::format("invalid bzip2 data (code {})", rc));
        return DecodeStep{piece(in.size()) - stream_.avail_in, piece(out.size()) - stream_.avail_out,
                          rc == BZ_STREAM_END};
    }

private:
    bz_stream stream_{};
    bool ready_ = false;
};

class ZstdDecoder final : public Decoder {
public:
    ZstdDecoder() = default;
    // ZSTD_freeDCtx() accepts null, so no ready flag is needed when init() failed or was not run.
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    Result<void> init() {
        context_ = ZSTD_createDCtx();
        if (context_ == nullptr) return make_error("cannot set up the zstd decoder");
        return {};
    }

    Result<DecodeStep> decode(std::span<const unsigned char> in, bool input_ends,
                              std::span<unsigned char> out) override {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        // Returns 0 once a frame is fully decoded and flushed, otherwise a positive hint or an
        // error code. With output still pending it stays positive even after all input is taken,
        // so further calls with empty input drain the rest.
        const std::size_t rc = ZSTD_decompressStream(context_, &output, &input);
        if (ZSTD_isError(rc)) return make_error(common::format("invalid zstd data: {}", ZSTD_getErrorName(rc)));
        // An entry may hold several frames one after the other: it ends only where a frame ends with its input.
        const bool finished = rc == 0 && input_ends && input.pos == input.size;
        // If the first of two frames ends at byte 40 of 100, this reports 40 consumed and not
        // finished, and the next call starts the second frame.
        return DecodeStep{input.pos, output.pos, finished};
    }

private:
    ZSTD_DCtx* context_ = nullptr;
};

template <class D>
Result<std::unique_ptr<Decoder>> made(std::unique_ptr<D> decoder) {
    // On failure the decoder is destroyed on return, so its destructor must cope with a state that
    // was not set up.
    if (auto ready = decoder->init(); !ready) return ready.error();
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace

// Must list the same methods as the switch in make_decoder().
bool is_supported_method(std::uint16_t m) {
    return m == method::stored || m == method::deflate || m == method::bzip2 || m == method::zstd;
}

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t m) {
    switch (m) {
        // StoredDecoder has no init(), so it bypasses made().
        case method::stored: return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>());
        case method::deflate: return made(std::make_unique<InflateDecoder>());
        case method::bzip2: return made(std::make_unique<Bzip2Decoder>());
        case method::zstd: return made(std::make_unique<ZstdDecoder>());
        default: return make_error(common::format("unsupported compression method {}", m));
    }
}

}  // namespace tarnoki::parts::deploy::bundle
