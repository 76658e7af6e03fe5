// The checksum and compression natives of the services (services/codec-natives.cpp).
#pragma once

namespace kel {

// Makes the checksum method words, in their fixed order: tcp md5 sha1 crc32 adler32 sha256 sha384
// sha512 hash; then the compression methods zlib, deflate and gzip; and puts checksum, compress
// and decompress in the natives table. Called once at start-up, after natives_init.
void codec_natives_init();

} // namespace kel
