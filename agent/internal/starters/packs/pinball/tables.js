// The themed tables: colours of the playfield, its bumpers and the ball.
export const tables = [
  { id: 'space', title: 'Deep Space', field: '#0b1033', bumper: '#7c5cff', ball: '#f5f3ff' },
  { id: 'jungle', title: 'Jungle', field: '#0f2a1a', bumper: '#38c172', ball: '#ffe066' },
  { id: 'lava', title: 'Lava Lake', field: '#2a0d0d', bumper: '#ff6b3d', ball: '#fff1c1' },
];

export function tableById(id) {
  return tables.find((t) => t.id === id) || tables[0];
}
