/* The string cipher for stored secrets (notification, SMS and dynamic-DNS passwords) and
 * standard Base64 (RFC 4648 alphabet with "=" padding), both from libsodium.
 *
 * The cipher is the XSalsa20 stream cipher: it keeps the length and the same call encrypts and
 * decrypts. Its key is the system's own, 32 random bytes in "/usr/zova/etc/.strcrypt.key"
 * (owner read and write only), created on first use and never replaced: losing it makes every
 * stored secret unreadable. The nonce is fixed, because the stored form has no room for one;
 * the cipher hides secrets from readers of the configuration files without the key file, it is
 * not a message cipher.
 *
 * Conventions: the results each operation lists; -1 comes with the error state of the core
 * library set. Buffers are the caller's; nothing is allocated for it. */
#ifndef ZOVASDK_STRCRYPT_H
#define ZOVASDK_STRCRYPT_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZOVA_STRCRYPT_KEY_FILE "/usr/zova/etc/.strcrypt.key"

/* Ciphers cbIn bytes of pIn into pOut (pIn == pOut is allowed) and puts a zero byte after them,
 * so cbOut must be at least cbIn + 1. cbIn bytes, or -1 (ERR_INVALID_ARGUMENT,
 * ERR_BUFFER_TOO_SMALL, ERR_OPEN_FAILED/ERR_READ_FAILED/ERR_WRITE_FAILED for the key file,
 * ERR_BAD_FORMAT for a key file of the wrong size). */
int ZOVAStrCrypt(const void *pIn, int cbIn, void *pOut, int cbOut);

/* Ciphers the whole text and writes the whole cipher text in Base64 with a terminating zero:
 * 0, or -1 (ERR_BUFFER_TOO_SMALL when the encoded text does not fit; nothing is cut). */
int QLIBCryptSzEncrypt(const char *szPlain, char *szOut, int cbOut);

/* Base64 of cb bytes into szOut with a terminating zero: the encoded length, or -1
 * (ERR_BUFFER_TOO_SMALL when it does not fit). */
int ZOVAEncodingBase64Encode(const void *pIn, int cb, char *szOut, int cbOut);

/* Decodes the whole Base64 text (padding required, no blanks): the number of bytes written to
 * pOut, followed by a zero byte when cbOut leaves room; -1 with ERR_BAD_FORMAT for text that is
 * not Base64 or ERR_BUFFER_TOO_SMALL. */
int ZOVAEncodingBase64Decode(const char *szIn, void *pOut, int cbOut);

#ifdef __cplusplus
}
#endif

#endif
