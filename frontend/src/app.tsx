import type { Route } from './routes';
import { LibraryApp } from './views/library/library_app';
import { CameraBubbleView } from './views/overlays/camera_bubble_view';
import { CountdownView } from './views/overlays/countdown_view';
import { MeetingBannerView } from './views/overlays/meeting_banner_view';
import { NotesView } from './views/overlays/notes_view';
import { PopoverView } from './views/overlays/popover_view';
import { RecordConfirmView } from './views/overlays/record_confirm_view';
import { RecordControlsView } from './views/overlays/record_controls_view';
import { RecordFrameView } from './views/overlays/record_frame_view';
import { RegionSelectView } from './views/overlays/region_select_view';
import { PlaceholderView } from './views/placeholder';

export function App({ route }: { route: Route }) {
  switch (route.name) {
    case 'library':
      return <LibraryApp />;
    case 'popover':
      return <PopoverView />;
    case 'record-controls':
      return <RecordControlsView />;
    case 'countdown':
      return <CountdownView start={route.start} />;
    case 'region-select':
      return <RegionSelectView displayId={route.displayId} />;
    case 'camera-bubble':
      return <CameraBubbleView rectangular={route.rectangular} />;
    case 'record-frame':
      return <RecordFrameView mode={route.mode} />;
    case 'notes':
      return <NotesView />;
    case 'record-confirm':
      return <RecordConfirmView action={route.action} />;
    case 'meeting-banner':
      return <MeetingBannerView label={route.label} />;
    default:
      return <PlaceholderView route={route} />;
  }
}
