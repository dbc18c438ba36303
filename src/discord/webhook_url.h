// Where a webhook request goes, built from the webhook's URL: a post, with
// `wait=true` where the stored message is wanted back (Discord then answers
// 200 with the message instead of 204) and `thread_id` where the messages go
// to a thread; an edit of a posted message, PATCHed to the URL's
// `/messages/<id>`; and the key of the rate-limit bucket each belongs to, one
// per Discord route, so that edits and posts of one webhook are paced apart.
// The webhook URL is a secret: these texts are sent and kept as keys, never
// shown. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace bam {

// `url` with `wait=true` (when `wait`) and `thread_id=<thread_id>` (when not
// empty) added to its query, each unless the query already names it. With
// neither, `url` unchanged.
std::string PostTarget(std::string_view url, bool wait, std::string_view thread_id);

// The edit of the message `message_id` posted through `url`:
// "<path>/messages/<message_id>", with the query's thread_id, else
// `thread_id`, and nothing else of the query.
std::string EditTarget(std::string_view url, std::string_view message_id, std::string_view thread_id);

// The bucket of the posts to `url`: the URL itself (the query added for a
// request left out), and of the edits of its messages: "PATCH <url>/messages".
std::string PostBucket(std::string_view url);
std::string EditBucket(std::string_view url);

}  // namespace bam
