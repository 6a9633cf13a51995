export interface HistoryRecordSummary {
  id: string;
  createdAt: string;
  durationSecs: number;
  language: string;
  previewText: string;
  status: string;
  source: string;
  /** Why the record has no transcript, or only part of one: the failure's own words. */
  transcriptionError: string | null;
}

export interface HistorySegment {
  id: number;
  recordId: string;
  idx: number;
  startTime: number;
  endTime: number;
  text: string;
  speaker: string | null;
  isEdited: boolean;
}

export interface HistoryPin {
  id: number;
  recordId: string;
  timeSecs: number;
  label: string | null;
}

export interface HistoryRecordFull {
  id: string;
  createdAt: string;
  audioPath: string;
  audioCopied: boolean;
  durationSecs: number;
  language: string;
  modelId: string;
  fullText: string;
  isEdited: boolean;
  waveform?: number[];
  status: string;
  summary?: string;
  summaryScenario?: string;
  refinedText?: string;
  /** Present and true when the refined text was made before the record's text last changed. */
  refinedOutdated?: boolean;
  source: string;
  transcriptionError?: string;
  segments: HistorySegment[];
  pins: HistoryPin[];
}

export interface SearchResult {
  id: string;
  createdAt: string;
  durationSecs: number;
  language: string;
  snippet: string;
}

export interface NewRecordFields {
  audioPath: string;
  durationSecs: number;
  language: string;
  modelId: string;
  fullText: string;
  transcriptionError?: string;
  /** Points the core cannot compute from the audio file itself (it reads WAV files only). */
  waveform?: number[];
}

export interface NewSegment {
  startTime: number;
  endTime: number;
  text: string;
  speaker: string | null;
  isEdited?: boolean;
  idx?: number;
}
