/*
 * What OpenSSL's public headers need to know about a build of OpenSSL 3.0 for 64-bit
 * Windows, for the cross-build check (cmake/PortableDeps.cmake), which compiles against
 * these headers and never links: the API level, threads, and the word size of LLP64 (long
 * is 32 bits, so big-number words are unsigned long long).
 */
#ifndef OPENSSL_CONFIGURATION_H
#define OPENSSL_CONFIGURATION_H
#pragma once

#define OPENSSL_CONFIGURED_API 30000
#ifndef OPENSSL_THREADS
#define OPENSSL_THREADS
#endif
#define SIXTY_FOUR_BIT
#define RC4_INT unsigned int

#endif
