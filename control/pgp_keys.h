// Which key made a signature, and whether the keyring holds it: the cheap
// test a signature check passes before it may wait in the queue for gpgv.
//
// A signature names its key by the issuer subpackets of its OpenPGP
// signature packet (key id, or the issuer's fingerprint), or by the key id
// of a version 3 packet. The keyring gpgv reads (an OpenPGP keyring as gpg
// --export writes it, or a keybox) is read once per change of the file:
// the key id of every primary key and subkey (version 4: the low 64 bits
// of its SHA-1 fingerprint; versions 5 and 6: the high 64 bits of the
// SHA-256 one; version 3: the low 64 bits of the RSA modulus).
//
// The test only ever spares gpgv a check it would fail: whatever cannot be
// told (no issuer named, an unknown packet version, a keyring that is not a
// plain file or cannot be parsed) answers "unknown", and the check is
// queued as before. Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class pgp_key_answer { unknown, absent, present };

// The key ids named as issuers by the signature packets of the armored
// signature in text (its "-----BEGIN PGP SIGNATURE-----" block); false
// when the block is missing or cannot be parsed.
bool pgp_signature_issuers(std::string_view text, std::vector<uint64_t>* ids);
// The key ids of the OpenPGP keyring or keybox bytes; false when they
// cannot be parsed.
bool pgp_keyring_ids(std::string_view keyring, std::vector<uint64_t>* ids);
// Whether the keyring file holds a key that made the signature in text.
// The file's key ids are kept until it changes (its size, time or inode).
pgp_key_answer pgp_key_known(std::string_view text, const std::string& keyring_path);
// Forgets the keyring read (tests).
void pgp_keys_reset();
