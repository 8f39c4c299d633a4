// Generated from schema/timeline.schema.json by tools/gen-types.mjs: do not edit.

/** The "document" member of a "load" request. Positions and lengths on the timeline are frames; source positions are seconds; sound runs on a 48000 Hz sample clock. Members not listed here are kept and ignored. */
export type TimelineDocument = {
  /** Frame rate num / den frames per second. */
  "timebase": {
    /** Numerator, 1 to 1000000. minimum 1, maximum 1000000. */
    "num": number;
    /** Denominator, 1 to 1000000. minimum 1, maximum 1000000. */
    "den": number;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  /** Timeline length in frames (truncated to a whole number). minimum 0. */
  "duration": number;
  /** Colour look of the whole picture. */
  "globalLook"?: Look;
  /** A prepared mix that replaces all clip sound. */
  "nativeAudio"?: {
    /** The mix file. */
    "path": string;
    /** Its length in samples at 48000 Hz: exactly the first sample of frame "duration". minimum 0. */
    "samples": number;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  /** Tracks in document order. */
  "tracks": Array<Track>;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A value reached at a frame, counted from the clip's first frame. */
export type Keyframe = {
  /** Clip-local frame: a whole number, at least 0, strictly above the previous keyframe's frame. minimum 0. */
  "frame": number;
  /** The value at that frame. */
  "value": number;
  /** Curve from the previous keyframe to this one. Default "linear". */
  "easing"?: "linear" | "easeIn" | "easeOut" | "easeInOut" | "hold";
  /** The part of the easing curve used: 0 <= start < end <= 1. */
  "easingRange"?: {
    /** Start of the used part of the curve. minimum 0, maximum 1. Default 0. */
    "start"?: number;
    /** End of the used part of the curve. minimum 0, maximum 1. Default 1. */
    "end"?: number;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A number that may change over the clip's life. */
export type Animatable = {
  /** The value when there are no keyframes. */
  "static"?: number;
  /** Keyframes in ascending frame order; null or absent for none. */
  "keyframes"?: Array<Keyframe> | null;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Placement of the clip's picture. */
export type Transform = {
  /** Horizontal offset of the picture's centre, in output widths (0: centred). Default 0. */
  "x"?: Animatable;
  /** Vertical offset, in output heights, positive downwards. Default 0. */
  "y"?: Animatable;
  /** Scale factor. Default 1. */
  "scale"?: Animatable;
  /** Rotation in degrees, clockwise. Default 0. */
  "rotation"?: Animatable;
  /** Opacity, 0 to 1. Default 1. */
  "opacity"?: Animatable;
  /** Horizontal anchor of scaling and rotation, as a fraction of the picture. Default 0.5. */
  "anchorX"?: number;
  /** Vertical anchor, as a fraction of the picture. Default 0.5. */
  "anchorY"?: number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A colour correction. Every key is optional; absent keys are neutral. */
export type Grade = {
  /** Path of a 3D .cube LUT file (1 to 1024 bytes); relative paths resolve against the engine's working directory. */
  "lut"?: string;
  /** Mix of the LUT's result, 0 to 1; only with "lut". minimum 0, maximum 1. Default 1. */
  "lutStrength"?: number;
  /** Added to every channel. minimum -1, maximum 1. Default 0. */
  "brightness"?: number;
  /** Contrast around mid grey. minimum 0, maximum 4. Default 1. */
  "contrast"?: number;
  /** Saturation factor. minimum 0, maximum 4. Default 1. */
  "saturation"?: number;
  /** Warm (positive) or cool (negative). minimum -1, maximum 1. Default 0. */
  "temperature"?: number;
  /** Magenta (positive) or green (negative). minimum -1, maximum 1. Default 0. */
  "tint"?: number;
  /** Hue rotation in degrees. minimum -180, maximum 180. Default 0. */
  "hue"?: number;
  /** Exposure in stops. minimum -8, maximum 8. Default 0. */
  "exposure"?: number;
  /** Lifts or lowers bright tones. minimum -1, maximum 1. Default 0. */
  "highlights"?: number;
  /** Lifts or lowers dark tones. minimum -1, maximum 1. Default 0. */
  "shadows"?: number;
  /** Offset of all tones. minimum -1, maximum 1. Default 0. */
  "lift"?: number;
  /** Gamma. minimum 0.1, maximum 4. Default 1. */
  "gamma"?: number;
  /** Multiplier of all tones. minimum 0, maximum 4. Default 1. */
  "gain"?: number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A visual filter: empty for none, or a complete grade mixed in at a strength. */
export type Filter = {
  /** Filter identity, 1 to 100 bytes. */
  "id"?: string;
  /** Display name, 1 to 320 bytes. */
  "name"?: string;
  /** Mix of the filter's grade, 0 to 1. minimum 0, maximum 1. */
  "strength"?: number;
  /** The filter's grade; all twelve numeric controls must be present. */
  "color"?: Grade;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A look for the whole picture. */
export type Look = {
  "color"?: Grade;
  "filter"?: Filter;
  /** Turns the look off. Default false. */
  "bypass"?: boolean;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** One mask. Positions and sizes are fractions of the source picture. */
export type Mask = {
  /** Identity, unique within the clip's stack. */
  "id": string;
  /** Mask shape. */
  "shape": "rectangle" | "ellipse" | "polygon" | "linear" | "radial";
  /** Horizontal centre, fraction of the source width. minimum -2, maximum 3. Default 0.5. */
  "x"?: number;
  /** Vertical centre, fraction of the source height. minimum -2, maximum 3. Default 0.5. */
  "y"?: number;
  /** Width, fraction of the source width. minimum 0.001, maximum 4. Default 1. */
  "width"?: number;
  /** Height, fraction of the source height. minimum 0.001, maximum 4. Default 1. */
  "height"?: number;
  /** Rotation in degrees. minimum -36000, maximum 36000. Default 0. */
  "rotation"?: number;
  /** Soft edge width, fraction of the source's shorter side. minimum 0, maximum 1. Default 0. */
  "feather"?: number;
  /** Corner rounding of rectangles, 0 to 1. minimum 0, maximum 1. Default 0. */
  "rounded"?: number;
  /** Keep the outside instead of the inside. Default false. */
  "inverted"?: boolean;
  /** Keyframe lists per animated property. */
  "keyframes"?: { [name: string]: Array<Keyframe> };
  /** Polygon corners in the mask's own box (0,0 top-left, 1,1 bottom-right). */
  "points"?: Array<{
    /** Horizontal position in the mask box. minimum 0, maximum 1. */
    "x": number;
    /** Vertical position in the mask box. minimum 0, maximum 1. */
    "y": number;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  }>;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** An entrance or exit motion. */
export type Motion = {
  /** Motion preset. */
  "preset": "fade" | "slideLeft" | "slideRight" | "slideUp" | "slideDown" | "zoomIn" | "zoomOut" | "pop" | "bounce" | "drop" | "spin" | "whirl" | "rise" | "sink" | "swing" | "shake" | "pulse" | "swoop";
  /** Easing curve. */
  "easing": "linear" | "easeIn" | "easeOut" | "easeInOut";
  /** Length in frames, a whole number from 1 to 18000. minimum 1, maximum 18000. */
  "durationFrames": number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Entrance and exit motions; empty for none. */
export type Animations = {
  /** Keeps the motions but does not play them; required when the object is not empty. Default false. */
  "bypass"?: boolean;
  /** Frame of the motion window at the clip's first frame (whole number). minimum -2000000000, maximum 2000000000. Default 0. */
  "windowStart"?: number;
  /** Length of the motion window in frames (whole number); default the clip's duration. minimum 1, maximum 2000000000. */
  "windowDuration"?: number;
  "in"?: Motion;
  "out"?: Motion;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

export type CaptionWord = {
  /** First UTF-16 unit of the word in the clip's text. minimum 0. */
  "from": number;
  /** UTF-16 unit after the word. minimum 1. */
  "to": number;
  /** First frame of the word on the caption clock. minimum 0, maximum 2000000000. */
  "start": number;
  /** Frame after the word. minimum 1, maximum 2000000000. */
  "end": number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Word-timed caption of a text or title clip; empty for none. */
export type Caption = {
  /** Validated but not played. Default false. */
  "bypass"?: boolean;
  /** Where the word times come from (no effect on rendering). */
  "timing"?: "transcript" | "estimated" | "manual";
  /** Caption-clock frame at the clip's first frame (whole number). minimum -2000000000, maximum 2000000000. Default 0. */
  "windowStart"?: number;
  "template"?: {
    /** How words are revealed or highlighted. */
    "mode": "karaoke" | "readAlong" | "spotlight" | "wordPop" | "wordSlide" | "typewriter" | "buildUp" | "highlightBar" | "underline" | "beat";
    /** Colour of the current word or its box. */
    "highlightColor": string;
    /** Text colour of the current word (highlightBar). */
    "activeTextColor": string;
    /** Opacity of words that are not current (spotlight, readAlong). minimum 0, maximum 1. */
    "mutedOpacity": number;
    /** Length of per-word motion in frames (whole number). minimum 1, maximum 18000. */
    "motionFrames": number;
    /** Strength of per-word motion. minimum 0, maximum 2. */
    "strength": number;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  "words"?: Array<CaptionWord>;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Text and its style. Sizes are fractions of the output height unless stated. */
export type TextStyle = {
  /** The text (UTF-8); a line feed starts a new line. Default "". */
  "text"?: string;
  /** Font size, fraction of the output height. Default 0.08. */
  "fontSize"?: number;
  /** Family name: a custom font of the load request, or an installed family (case-insensitive). Default "Arial". */
  "fontFamily"?: string;
  /** Bold face. Default false. */
  "bold"?: boolean;
  /** Italic face. Default false. */
  "italic"?: boolean;
  /** Text colour: #rgb, #rgba, #rrggbb, #rrggbbaa, rgb(), rgba() or a few names. Default "#ffffff". */
  "color"?: string;
  /** Line advance in font sizes. Default 1.3. */
  "lineHeight"?: number;
  /** Extra advance after every character, in font sizes. Default 0. */
  "letterSpacing"?: number;
  /** Underline. Default false. */
  "underline"?: boolean;
  /** Outline width in font sizes. Default 0. */
  "strokeWidth"?: number;
  /** Outline colour. Default "#000000". */
  "strokeColor"?: string;
  /** "left", "right"; anything else centres. Default "center". */
  "align"?: string;
  "background"?: {
    /** Box behind each line. Default false. */
    "enabled"?: boolean;
    /** Padding in font sizes. Default 0.3. */
    "padding"?: number;
    /** Box colour. Default "#000000". */
    "color"?: string;
    /** Box opacity. Default 1. */
    "opacity"?: number;
    /** Corner radius in font sizes. Default 0.3. */
    "radius"?: number;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  "shadow"?: {
    /** Drop shadow. Default false. */
    "enabled"?: boolean;
    /** Blur in font sizes. Default 0. */
    "blur"?: number;
    /** Horizontal offset in font sizes. Default 0. */
    "dx"?: number;
    /** Vertical offset in font sizes. Default 0. */
    "dy"?: number;
    /** Shadow colour. Default "#000000". */
    "color"?: string;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A transition at the clip's edge. Only a non-string "kind" makes the load fail; any other departure from the shape under "x-unsupportedOtherwise" makes the document unsupported (a reason), so those members are annotations, not checks. */
export type Transition = {
  /** Transition kind. */
  "kind"?: "none" | "fade" | "crossDissolve" | "slide" | "zoom" | "glitch" | "spin" | "pixelate" | "wipe" | "iris" | "split" | "blinds" | "diagonal" | "clock";
  /** Length in frames: a JSON integer from 1 to 1000000 (12.0 is not one), required except for "none". minimum 1, maximum 1000000. */
  "durationFrames"?: number;
  /** Parameters; only the keys the kind takes. */
  "params"?: {
    /** Progress curve (all kinds). Default "linear". */
    "easing"?: "linear" | "easeIn" | "easeOut" | "easeInOut" | "hold";
    /** wipe and slide only. Default "left". */
    "direction"?: "left" | "right" | "up" | "down";
    /** zoom (0 to 2, default 0.25) and glitch (0 to 0.25, default 0.03) only. */
    "strength"?: number;
    /** fade only: the colour passed through at mid-span. Default "#000000". */
    "color"?: string;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Background replacement behind the cutout. */
export type BackgroundRemoval = {
  /** "transparent", "blur", "solidColor" or "photo". Default "transparent". */
  "mode"?: string;
  /** solidColor red, 0 to 1. Default 0.08. */
  "red"?: number;
  /** solidColor green, 0 to 1. Default 0.12. */
  "green"?: number;
  /** solidColor blue, 0 to 1. Default 0.22. */
  "blue"?: number;
  /** Edge softness, 0 to 0.25. Default 0.08. */
  "feather"?: number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Overlay box, caption, background removal and audio fade settings. */
export type Metadata = {
  /** Picture-in-picture box width, fraction of the output width. Default 0.45. */
  "ovScale"?: number;
  /** Box left edge, fraction of the output width. Default 0. */
  "ovX"?: number;
  /** Box top edge, fraction of the output height. Default 0. */
  "ovY"?: number;
  /** Zoom at the clip's start. Default 1. */
  "ovZoomStart"?: number;
  /** Zoom at the clip's end. Default 1. */
  "ovZoomEnd"?: number;
  /** Elliptical box. Default false. */
  "ovRound"?: boolean;
  /** Keep the text inside the caption safe area. Default false. */
  "caption"?: boolean;
  /** Background removal from a prepared matte video; the cutout members are read only when this is true. Default false. */
  "cutout"?: boolean;
  "backgroundRemoval"?: BackgroundRemoval;
  /** Replacement picture for backgroundRemoval mode "photo". */
  "cutoutPhotoPath"?: string;
  /** Fade-in in seconds; overrides fadeInFrames. */
  "audioFadeInSeconds"?: number;
  /** Fade-out in seconds; overrides fadeOutFrames. */
  "audioFadeOutSeconds"?: number;
  /** The matte video. */
  "cutoutMaskPath"?: string;
  /** Source time in seconds of each matte frame, non-decreasing; or that array as JSON text. */
  "cutoutMaskTimes"?: Array<number> | string;
  /** Matte threshold. minimum 0, maximum 1. */
  "cutoutThreshold"?: number;
  /** Edge blur radius in matte pixels. minimum 0, maximum 8. */
  "cutoutFeather"?: number;
  /** Seconds of slack when matching source times to the table. minimum 0, maximum 1. Default 0.000001. */
  "cutoutMaskTolerance"?: number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Voice and equalizer settings: null, {} or [] for none. */
export type AudioStudio = null | [] | {
  /** Ten band gains in dB. */
  "equalizer"?: Array<number>;
  /** 0 to 100. minimum 0, maximum 100. */
  "voiceEnhance"?: number;
  /** 0 to 100. minimum 0, maximum 100. */
  "noiseReduction"?: number;
  /** Output gain in dB. minimum -12, maximum 12. */
  "outputDb"?: number;
  /** Settings stored but not in effect. Default false. */
  "bypass"?: boolean;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** Audio range that differs from the picture's: {} or [] or null for none. */
export type LCut = null | [] | {
  /** Source seconds where the clip's sound starts. */
  "sourceIn"?: number;
  /** Source seconds where it ends. */
  "sourceOut"?: number;
  /** Fade-in in seconds. Default 0.01. */
  "fadeInSeconds"?: number;
  /** Fade-out in seconds. Default 0.01. */
  "fadeOutSeconds"?: number;
  /** Linear gain (replaces the clip's). Default 1. */
  "gain"?: number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** One clip. A clip with "enabled": false is not read at all. */
export type Clip = ActiveClip | {
  /** A disabled clip is ignored entirely. Default true. */
  "enabled"?: boolean;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

export type ActiveClip = {
  /** A disabled clip is ignored entirely. Default true. */
  "enabled"?: boolean;
  /** Clip identity, used in messages and drafts. "$global-color" is reserved. Default "unknown". */
  "id"?: string;
  /** "video", "image", "gif", "text", "title" or "audio"; other kinds make the document unsupported. Default "video". */
  "kind"?: string;
  /** First timeline frame (truncated to a whole frame). minimum 0. */
  "start": number;
  /** Length in timeline frames (truncated; at least 1). minimum 1. */
  "duration": number;
  /** Source seconds per timeline second; above 0. above 0. Default 1. */
  "speed"?: number;
  /** Source time in SECONDS at the clip's first frame. minimum 0. Default 0. */
  "sourceIn"?: number;
  /** Source time in SECONDS at the clip's end; not below sourceIn. Defaults to 0, which holds a moving video on its first frame: give it for every video clip. minimum 0. Default 0. */
  "sourceOut"?: number;
  /** Length of the source in seconds (lets transitions show material beyond the out point). */
  "sourceDuration"?: number;
  /** Media file (video, picture or sound). */
  "sourcePath"?: string;
  /** No sound from this clip. Default false. */
  "muted"?: boolean;
  /** The clip's sound plays only when this is true (also for "audio" clips). Default false. */
  "hasAudio"?: boolean;
  "transform"?: Transform;
  /** Fractions cut off each side of the source picture. */
  "crop"?: {
    /** Fraction cut off this side. Default 0. */
    "left"?: number;
    /** Fraction cut off this side. Default 0. */
    "right"?: number;
    /** Fraction cut off this side. Default 0. */
    "top"?: number;
    /** Fraction cut off this side. Default 0. */
    "bottom"?: number;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  };
  /** Mirror the picture horizontally. Default false. */
  "flipped"?: boolean;
  /** Plays backwards from sourceOut. Default false. */
  "reversed"?: boolean;
  /** Holds the picture at sourceIn. Default false. */
  "freeze"?: boolean;
  /** Text payload; required on text and title clips. */
  "text"?: TextStyle;
  "effects"?: Array<{
    /** An enabled effect makes the document unsupported. Default false. */
    "enabled"?: boolean;
    /** Effect name. Default "unknown". */
    "type"?: string;
    /** Other members are kept and ignored. */
    [member: string]: unknown;
  }>;
  "metadata"?: Metadata;
  /** Mask stack; the masks multiply. */
  "masks"?: Array<Mask>;
  /** The clip's colour grade. */
  "color"?: Grade;
  /** The clip's visual filter. */
  "filter"?: Filter;
  /** Turns the clip's grade and filter off. Default false. */
  "colorBypass"?: boolean;
  "animations"?: Animations;
  /** Only on text and title clips. */
  "caption"?: Caption;
  /** Transition at the clip's start. */
  "transitionIn"?: Transition;
  /** Transition at the clip's end. */
  "transitionOut"?: Transition;
  /** The sound of this non-audio clip moved to a separate audio clip (this one is silent). Default false. */
  "audioDetached"?: boolean;
  "audioStudio"?: AudioStudio;
  "lCut"?: LCut;
  /** Fade-in in timeline frames. Default 0. */
  "fadeInFrames"?: number;
  /** Fade-out in timeline frames. Default 0. */
  "fadeOutFrames"?: number;
  /** Linear gain. Default 1. */
  "gain"?: number;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A track: its clips and layer settings. */
export type Track = ActiveTrack | {
  /** Track identity; default its position in "tracks" as a decimal string. */
  "id"?: string;
  /** When any track is solo, only solo tracks are read. Default false. */
  "solo"?: boolean;
  /** A hidden track is ignored (apart from "id" and "solo"). Default false. */
  "hidden"?: boolean;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

/** A track while some track is solo: only solo tracks are read. */
export type SoloTrack = Track | {
  /** Track identity; default its position in "tracks" as a decimal string. */
  "id"?: string;
  /** When any track is solo, only solo tracks are read. Default false. */
  "solo"?: boolean;
  /** A hidden track is ignored (apart from "id" and "solo"). Default false. */
  "hidden"?: boolean;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};

export type ActiveTrack = {
  /** Track identity; default its position in "tracks" as a decimal string. */
  "id"?: string;
  /** When any track is solo, only solo tracks are read. Default false. */
  "solo"?: boolean;
  /** A hidden track is ignored (apart from "id" and "solo"). Default false. */
  "hidden"?: boolean;
  /** Informative only; each clip's own kind decides. Default "video". */
  "kind"?: string;
  "clips": Array<Clip>;
  /** Layer order of the track's visual clips: lower first (drawn beneath). Default 0. */
  "order"?: number;
  /** The main track: drawn beneath other tracks; its clips fill the frame even with overlay settings. Default false. */
  "isMain"?: boolean;
  /** Silences every clip of the track. Default false. */
  "muted"?: boolean;
  /** Other members are kept and ignored. */
  [member: string]: unknown;
};
