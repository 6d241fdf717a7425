/*
 * Computes, from the application and the session, a plain value that says what the composer may
 * do, leaving image support false and the effort list empty when the catalog has no entry for the
 * session's model.
 */
#include "views/chat/composer/ComposerInputs.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/chat/composer/ComposerSubmission.h"

namespace quelvar {

ComposerInputs ComposerInputs::of(AppModel &app, const ChatSession &session)
{
    ComposerInputs inputs;
    inputs.canSend = app.canStartAgentTurn() && !session.workspacePreparationInProgress();
    if (const BrenvaldiumModel *model = ComposerSubmission::catalogModel(app.models(), session.modelID())) {
        inputs.modelSupportsImages =
            model->capabilities && model->capabilities->imageInput && model->capabilities->imageInput->isSupported();
        inputs.supportedEfforts = model->supportedEffortLevels();
    }
    return inputs;
}

} // namespace quelvar
