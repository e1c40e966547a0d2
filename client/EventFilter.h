// The alert-log filter of an event-list request: the events of a list of
// objects, no optional output sections, one page, highest event identifier
// first. Built with the JSON library, so an identifier is always one string
// of the "objid" array whatever characters it holds. Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace corvane::media {

// For plain identifiers the text is the same, byte for byte, as the
// concatenation the alert log has always been sent:
// {"filter":{"objid":["1","2"]},"output":{...all false...},
//  "pagebreak":{"pagesize":N,"page":0,"sort":"EVENTID","sortasc":false}}
// An empty list asks for the object "" (no events) rather than sending an
// empty array, which a server may read as "no restriction".
std::string eventListFilter(const std::vector<std::string> &objids, unsigned pageSize);

}  // namespace corvane::media
