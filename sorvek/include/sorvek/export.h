/*
 * Defines SORVEK_API, which gives marked declarations default symbol visibility so the shared
 * library exports them.
 */
#pragma once

#define SORVEK_API __attribute__((visibility("default")))
