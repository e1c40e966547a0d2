/*
 * Stores the environment and name of a library object and deletes it through its virtual
 * destructor.
 */
#include "rtsp/Medium.h"

namespace corvane::rtsp {

Medium::Medium(UsageEnvironment &env, const char *name) : env_(env), name_(name != nullptr ? name : "") {}

Medium::~Medium() = default;

void Medium::close(Medium *medium) {
    delete medium;
}

}  // namespace corvane::rtsp
