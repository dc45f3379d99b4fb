#include "engine/capture/openh264_decoder.hpp"

#include <fmt/format.h>
#include <wels/codec_app_def.h>
#include <wels/codec_def.h>

#include <climits>
#include <cstddef>
#include <cstring>

namespace pontra::capture {
namespace {

namespace oh = openh264;

// The installed headers describe the build the distribution ships; its decoder blocks must be ours.
static_assert(sizeof(::SDecodingParam) == sizeof(oh::DecodingParam) &&
              sizeof(::SBufferInfo) == sizeof(oh::BufferInfo) &&
              offsetof(::SBufferInfo, pDst) == offsetof(oh::BufferInfo, pDst));
static_assert(dsErrorFree == oh::kDecodingErrorFree && ERROR_CON_DISABLE == oh::kErrorConcealmentOff &&
              VIDEO_BITSTREAM_DEFAULT == oh::kBitstreamDefault &&
              DECODER_OPTION_TRACE_LEVEL == oh::kDecoderOptionTraceLevel && WELS_LOG_QUIET == oh::kTraceQuiet);

std::string native_error(long code, const char* step) {
  return fmt::format("OpenH264 encountered an error. Native:{} ({})", code, step);
}

class Decoder final : public OpenH264Decoder {
 public:
  Decoder(OpenH264Library library, oh::DecoderObject* decoder, oh::DestroyDecoderFn destroy)
      : library_(std::move(library)), decoder_(decoder), destroy_(destroy) {}

  ~Decoder() override {
    if (initialised_) vt().Uninitialize(decoder_);
    destroy_(decoder_);
  }

  Result<void> init() {
    oh::DecodingParam params;
    std::memset(&params, 0, sizeof params);
    params.eEcActiveIdc = static_cast<decltype(params.eEcActiveIdc)>(oh::kErrorConcealmentOff);
    params.sVideoProperty.size = sizeof params.sVideoProperty;
    params.sVideoProperty.eVideoBsType =
        static_cast<decltype(params.sVideoProperty.eVideoBsType)>(oh::kBitstreamDefault);
    int quiet = oh::kTraceQuiet;
    vt().SetOption(decoder_, oh::kDecoderOptionTraceLevel, &quiet);  // before Initialize, which logs itself
    if (const long rc = vt().Initialize(decoder_, &params); rc != 0) return fail(native_error(rc, "Initialize"));
    initialised_ = true;
    return {};
  }

  Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> access_unit) override {
    if (access_unit.size() > static_cast<std::size_t>(INT_MAX)) return fail(native_error(-1, "DecodeFrameNoDelay"));
    oh::BufferInfo info;
    std::memset(&info, 0, sizeof info);
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    const int rc =
        vt().DecodeFrameNoDelay(decoder_, access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
    if (rc != oh::kDecodingErrorFree) return fail(native_error(rc, "DecodeFrameNoDelay"));
    if (info.iBufferStatus != 1) return std::optional<DecodedPicture>();
    const auto& buf = info.UsrData.sSystemBuffer;
    if (buf.iWidth <= 0 || buf.iHeight <= 0 || buf.iStride[0] < buf.iWidth || buf.iStride[1] < (buf.iWidth + 1) / 2 ||
        info.pDst[0] == nullptr || info.pDst[1] == nullptr || info.pDst[2] == nullptr)
      return fail(native_error(rc, "DecodeFrameNoDelay picture"));
    DecodedPicture pic;
    pic.width = static_cast<std::uint32_t>(buf.iWidth);
    pic.height = static_cast<std::uint32_t>(buf.iHeight);
    pic.y = info.pDst[0];
    pic.u = info.pDst[1];
    pic.v = info.pDst[2];
    pic.y_stride = static_cast<std::size_t>(buf.iStride[0]);
    pic.uv_stride = static_cast<std::size_t>(buf.iStride[1]);
    return std::optional<DecodedPicture>(pic);
  }

 private:
  const oh::DecoderVtbl& vt() const { return *decoder_->vtbl; }

  OpenH264Library library_;  // first member: closed after the decoder object is gone
  oh::DecoderObject* decoder_;
  oh::DestroyDecoderFn destroy_;
  bool initialised_ = false;
};

Result<std::unique_ptr<OpenH264Decoder>> make_decoder(OpenH264Library library) {
  auto create = library.entry(OpenH264Entry::create_decoder);
  if (!create) return fail(create.error());
  auto destroy = library.entry(OpenH264Entry::destroy_decoder);
  if (!destroy) return fail(destroy.error());
  const auto destroy_fn = reinterpret_cast<oh::DestroyDecoderFn>(*destroy);
  oh::DecoderObject* decoder = nullptr;
  const long rc = reinterpret_cast<oh::CreateDecoderFn>(*create)(&decoder);
  if (rc != 0 || decoder == nullptr) {
    if (decoder != nullptr) destroy_fn(decoder);
    return fail(native_error(rc, "WelsCreateDecoder"));
  }
  const oh::DecoderVtbl* v = decoder->vtbl;
  if (v == nullptr || !v->Initialize || !v->Uninitialize || !v->DecodeFrameNoDelay || !v->SetOption) {
    destroy_fn(decoder);
    return fail("VTable missing function.");
  }
  auto out = std::make_unique<Decoder>(std::move(library), decoder, destroy_fn);
  if (auto ok = out->init(); !ok) return fail(std::move(ok).error());
  return std::unique_ptr<OpenH264Decoder>(std::move(out));
}

}  // namespace

Result<std::unique_ptr<OpenH264Decoder>> OpenH264Decoder::create(OpenH264Library library) {
  const auto version = library.version();
  if (!version) return fail(library.entry(OpenH264Entry::codec_version_ex).error());
  // Both generations share the decoder's blocks; a version of neither may have changed them.
  if (!oh::layout_for(*version)) return fail(openh264_unsupported_text(*version));
  return make_decoder(std::move(library));
}

}  // namespace pontra::capture
