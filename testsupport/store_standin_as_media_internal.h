// App Store Connect's upload sequence in the stand-in, for the route files
// of assets uploaded through it (store_standin_as_media.cpp for screenshots
// and App Review attachments, store_standin_as_preview.cpp for previews).
//
// An asset kind (StoreStandIn::Impl::MediaKind: its collection, parent
// relationship and own attributes) gets its routes from Impl::MediaRoutes:
// POST /v1/<collection> reserves (fileName, fileSize, the kind's extra
// attributes and its parent; answers 201 with uploadOperations pointing at
// URL()+"/upload-parts/<asset>/<n>", cut at Impl::uploadPartSize);
// GET /v1/<collection>/<id> is one poll (processing advances as the
// asset's AscMediaProcessing says); PATCH /v1/<collection>/<id> commits
// (uploaded true with sourceFileChecksum, checked against the MD5 of the
// assembled parts, every part needed) and takes the kind's patchAttributes;
// DELETE /v1/<collection>/<id> removes it. Impl::MediaRes renders an asset
// for a kind's other answers (a set's includes). Everything runs under
// Impl::mu, as the area routes do.
#pragma once

#include "testsupport/store_standin_asc_internal.h"
