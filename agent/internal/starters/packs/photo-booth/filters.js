// The photo filters (a tint over the picture) and the face stickers.
export const filters = [
  { name: 'None', tint: 'transparent' },
  { name: 'Warm', tint: 'rgba(255, 140, 0, 0.25)' },
  { name: 'Cool', tint: 'rgba(0, 120, 255, 0.25)' },
  { name: 'Rose', tint: 'rgba(255, 60, 140, 0.22)' },
];

export const stickers = ['', '😎', '🤡', '🐱', '👑'];
